"""A session whose Pelmar is installed by a setup program of scripts/package
(package/installer.nsi) into a fresh copy of a prefix, with the real helper
programs and a throw-away sshd (RealSession): the install and the uninstall
as a user runs them, the prefix's folders and shortcuts read back."""

import os
import re
import time

from .checks import Failure, check, wait_for
from .real_session import RealSession
from .resources import ROOT
from .session import INTERNET_SETTINGS

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pelmar"
PROXY_VALUES = ("ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Pelmar VERSION ([0-9.]+)", f.read()).group(1)


def setup_program(version=None, arch="x64"):
    """The setup of this version (scripts/test makes it with
    scripts/package), or of another one; x64 unless told."""
    path = os.path.join(ROOT, "dist", f"Pelmar-{version or project_version()}-setup-{arch}.exe")
    if not os.path.exists(path):
        raise Failure(f"{path} is missing (scripts/test makes it with scripts/package)")
    return path


class InstallSession(RealSession):
    def __init__(self, name, bin_dir, work):
        super().__init__(name, bin_dir, work)
        # Shortcuts in the Start menu would otherwise make Wine write menu
        # entries into the host's home folder.
        self.env["WINEDLLOVERRIDES"] += ";winemenubuilder.exe=d"

    def unix(self, path):
        """A C: path of the prefix as a host path."""
        check(path[:3].upper() == "C:\\", f"{path} is on C:")
        return os.path.join(self.prefix, "drive_c", *path[3:].split("\\"))

    def folder(self, name):
        out = self.out("known-folder", name)
        check(out, f"the shell names the {name} folder")
        return out

    def shortcut(self, path):
        lines = self.driver("shortcut", path).stdout.splitlines()
        return tuple(lines) if len(lines) == 2 else None

    def proxy_values(self):
        return {name: self.reg(INTERNET_SETTINGS, name) for name in PROXY_VALUES}

    def arch(self):
        """The architecture of the tree's programs: x86 for a 32-bit Pelmar.exe."""
        with open(os.path.join(self.bin, "Pelmar.exe"), "rb") as f:
            head = f.read(4096)
        pe = int.from_bytes(head[0x3C:0x40], "little")
        return "x86" if head[pe + 4:pe + 6] == b"\x4c\x01" else "x64"  # IMAGE_FILE_MACHINE_I386

    def install(self, *options, setup=None):
        started = time.monotonic()
        r = self.wine(setup or setup_program(), "/S", *options)
        check(r.returncode == 0, f"the silent install ends with 0 ({r.returncode})")
        location = wait_for(lambda: self.reg(UNINSTALL_KEY, "InstallLocation"), 60,
                            what="the setup program registers the uninstaller")
        check(location, "the uninstaller is registered under HKCU")
        print(f"installed into {location} in {time.monotonic() - started:.1f} s", flush=True)
        return location

    def uninstall(self, *options):
        command = self.reg(UNINSTALL_KEY, "QuietUninstallString")
        check(command and command.endswith(" /S"), f"a silent uninstall command is registered: {command}")
        program = command[:-len(" /S")].strip('"')
        started = time.monotonic()
        # In the virtual desktop where Pelmar runs, as on a user's one desktop:
        # windows are found only on one's own desktop.
        self.wine("explorer", "/desktop=shell,%dx%d" % self.screen_size, program, "/S", *options)
        # The uninstaller runs on from a copy of itself in the temporary folder.
        wait_for(lambda: self.reg(UNINSTALL_KEY, "DisplayName") is None
                       and not os.path.exists(self.unix(program)), 120,
                 what="the uninstaller ends and unregisters itself")
        return time.monotonic() - started


