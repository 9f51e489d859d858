"""TOML for the tests on every Python the robots run: tomllib from 3.11 on, else tomli, else toml
(python3-toml: Debian 11 and Ubuntu 20.04 package only that one)."""

try:
    import tomllib as _parser
except ImportError:
    try:
        import tomli as _parser
    except ImportError:
        import toml as _parser

PARSER = _parser.__name__


def loads(text: str) -> dict:
    """The document's tables and values, keys in the order they stand."""
    return _parser.loads(text)
