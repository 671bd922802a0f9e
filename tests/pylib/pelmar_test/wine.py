"""How the tests start Windows programs. Every Wine call of the Python tests
goes through wine_argv and wineserver_argv, so a build tree whose programs
need another Wine (PELMAR_WINE_LAUNCHER, a command put in front of "wine" and
"wineserver") changes only the environment."""

import os
import shlex


def _launcher():
    return shlex.split(os.environ.get("PELMAR_WINE_LAUNCHER", ""))


def wine_argv(*args):
    return [*_launcher(), "wine", *map(str, args)]


def wineserver_argv(*args):
    return [*_launcher(), "wineserver", *map(str, args)]


def winpath(path):
    """A host path as Wine sees it on its Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")
