// The kernel's CAN headers, with the constants that Linux 5.4's headers (Ubuntu 20.04) and glibc
// 2.31's lack defined as newer kernels define them.
#pragma once

#include <linux/can.h>
#include <linux/can/error.h>
#include <net/if_arp.h>

#ifndef CAN_ERR_CNT
#define CAN_ERR_CNT 0x00000200U  // the error counters are in data[6] and data[7] (Linux 5.11)
#endif
#ifndef ARPHRD_CAN
#define ARPHRD_CAN 280  // linux/if_arp.h has it; glibc's net/if_arp.h from 2.32 on
#endif
