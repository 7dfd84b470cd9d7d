"""Ports by name, and why a port could not be opened.

The library takes a COM number (1-256; 0 makes a context without a port). On
Linux it opens COM N as the device in $TQCARD_COM<N>, else /dev/ttyS<N-1>; a
Reader given a device path sets such a mapping for itself before it opens.
"""

from __future__ import annotations

import errno
import os
import re
import stat
import sys
from typing import Dict, List, Optional, Tuple, Union

PortLike = Union[int, str, "os.PathLike[str]"]

MAX_PORT = 256  # the library's port table
_COM_NAME = re.compile(r"^(?:\\\\\.\\)?COM([0-9]+)$", re.IGNORECASE)


def _check_number(number: int, spelled: object) -> int:
    if not 0 <= number <= MAX_PORT:
        raise ValueError(f"port must be a COM number in 1..{MAX_PORT} (0: no port), "
                         f"not {spelled!r}")
    return number


def parse_port(port: PortLike) -> Tuple[int, Optional[str]]:
    """(COM number, device path or None) of a port given as a number, "COM5",
    "5" or (not on Windows) a device path such as /dev/ttyUSB0."""
    if isinstance(port, bool):
        raise TypeError("port must be an int, a COM name or a device path, not bool")
    if isinstance(port, int):
        return _check_number(port, port), None
    if isinstance(port, os.PathLike):
        port = os.fspath(port)
    if not isinstance(port, str):
        raise TypeError(f"port must be an int, a COM name or a device path, "
                        f"not {type(port).__name__}")
    text = port.strip()
    if text.isdigit():
        return _check_number(int(text), port), None
    match = _COM_NAME.match(text)
    if match:
        number = _check_number(int(match.group(1)), port)
        if number == 0:
            raise ValueError(f"there is no COM0: {port!r}")
        return number, None
    if sys.platform != "win32" and "/" in text:
        return 0, text
    raise ValueError(f"port {port!r} is neither a COM number, a COM name (COM5) nor a "
                     "device path (/dev/ttyUSB0)")


def com_for_device(path: str) -> int:
    """The COM number through which the library reaches `path`: one whose
    TQCARD_COM<N> already names it, else the highest one not mapped yet
    (high numbers rarely collide with the machine's own /dev/ttyS ports)."""
    free = 0
    for number in range(MAX_PORT, 0, -1):
        current = os.environ.get(f"TQCARD_COM{number}")
        if current == path:
            return number
        if not current and free == 0:
            free = number
    if free == 0:
        raise ValueError(f"every TQCARD_COM<N> is taken; none is left for {path!r}")
    return free


# Mappings this package set, with how many Readers use each: a Reader that
# closes removes one only when no other Reader still relies on it.
_set_here: Dict[int, int] = {}


def map_device(path: str) -> Tuple[int, bool]:
    """Points a COM number at `path` in this process's environment (which the
    library reads whenever it opens the port); (number, whether the package
    holds the mapping, as opposed to one the environment had already)."""
    number = com_for_device(path)
    name = f"TQCARD_COM{number}"
    if os.environ.get(name) == path:
        if number not in _set_here:
            return number, False
    else:
        os.environ[name] = path
        _set_here[number] = 0
    _set_here[number] += 1
    return number, True


def unmap_device(number: int, path: str) -> None:
    """Lets go of a mapping map_device holds; the last Reader using it removes it,
    unless it was changed since."""
    users = _set_here.get(number, 0) - 1
    if users > 0:
        _set_here[number] = users
        return
    _set_here.pop(number, None)
    name = f"TQCARD_COM{number}"
    if os.environ.get(name) == path:
        del os.environ[name]


def device_of(number: int) -> str:
    """The device the library opens for COM `number`."""
    if sys.platform == "win32":
        return f"\\\\.\\COM{number}"
    return os.environ.get(f"TQCARD_COM{number}") or f"/dev/ttyS{number - 1}"


def _holders(path: str) -> List[str]:
    """'name (pid N)' of each process that has `path` open, as far as /proc
    lets this user see."""
    try:
        target = os.path.realpath(path)
        pids = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return []
    found = []
    for pid in pids:
        fd_dir = f"/proc/{pid}/fd"
        try:
            links = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in links:
            try:
                if os.readlink(f"{fd_dir}/{fd}") != target:
                    continue
            except OSError:
                continue
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                name = "?"
            who = "this process" if int(pid) == os.getpid() else name
            found.append(f"{who} (pid {pid})")
            break
    return found


def _in_use(path: str) -> str:
    holders = _holders(path)
    if holders:
        return "in use by " + ", ".join(holders)
    return "in use by another program"


def _permission(path: str, st: os.stat_result) -> str:
    try:
        import grp

        group = grp.getgrgid(st.st_gid).gr_name
    except (ImportError, KeyError):
        group = str(st.st_gid)
    group_rw = stat.S_IRGRP | stat.S_IWGRP
    if st.st_gid != 0 and st.st_mode & group_rw == group_rw:
        return (f"permission denied: join the group '{group}' (sudo usermod -aG {group} "
                "$USER, then log in again)")
    return f"permission denied (owner uid {st.st_uid}, group '{group}', mode " \
           f"{stat.filemode(st.st_mode)})"


def _kind(mode: int) -> str:
    if stat.S_ISREG(mode):
        return "a regular file"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISBLK(mode):
        return "a block device"
    return "a character device, but no tty"


def _no_answer(baud: int) -> str:
    return (f"opened, but no reader answered the probe at {baud} baud: check the baud rate, "
            "the cable and the reader's power")


def diagnose(number: int, baud: int, status: int) -> Tuple[str, str]:
    """(device, one-line reason) for a TQOpen of COM `number` that failed with
    `status` (1: the port could not be opened, 2: the reader did not answer)."""
    device = device_of(number)
    if status == 2:
        return device, _no_answer(baud)
    if sys.platform == "win32":
        return device, _diagnose_windows(device, baud)
    return device, _diagnose_posix(device, baud)


def _diagnose_windows(device: str, baud: int) -> str:
    try:
        with open(device, "r+b", buffering=0):
            pass
    except FileNotFoundError:
        return "no such device"
    except PermissionError:
        return "in use by another program, or access denied"
    except OSError as error:
        return error.strerror or str(error)
    return _no_answer(baud)


def _diagnose_posix(device: str, baud: int) -> str:
    try:
        st = os.stat(device)
    except FileNotFoundError:
        if os.path.islink(device):
            return f"no such device ({os.readlink(device)}, which the link names, is missing)"
        return "no such device"
    except PermissionError:
        return "permission denied (a directory on the way may not be searched)"
    except OSError as error:
        return error.strerror or str(error)
    if not stat.S_ISCHR(st.st_mode):
        return f"not a terminal ({_kind(st.st_mode)})"
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except PermissionError:
        return _permission(device, st)
    except OSError as error:
        if error.errno == errno.EBUSY:
            return _in_use(device)
        if error.errno in (errno.ENXIO, errno.ENODEV, errno.EIO):
            return f"no such device ({error.strerror}: the adapter may be unplugged)"
        return error.strerror or str(error)
    try:
        if not os.isatty(fd):
            return f"not a terminal ({_kind(st.st_mode)})"
        import fcntl

        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            busy = False
        except OSError:
            busy = True
    finally:
        os.close(fd)  # before the holders are looked for: this look is not one
    if busy:
        return _in_use(device)
    return f"the port opened here just now, but not for the library at {baud} baud (it may " \
           "have been in use for a moment, or the rate is not supported)"
