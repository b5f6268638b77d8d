"""The release of libadrsvc this binding is made with."""

__version__ = "1.3.0"
