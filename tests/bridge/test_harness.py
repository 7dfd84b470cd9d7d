"""The harness's own promises: a program that never says where it is makes
the start fail within the deadline, naming the program, and leaves nothing
running."""

import glob
import os
import time

import pytest

import harness

DEADLINE = 5


def test_a_windows_program_that_never_speaks_fails_the_start_in_time(make_sim, tmp_path,
                                                                      monkeypatch):
    program = os.path.join(os.environ["TQ_WINDOWS_BUILD"], "tests", "wine", "never_speaks.exe")
    assert os.path.isfile(program), program
    sim = make_sim()
    monkeypatch.setattr(harness, "TQBRIDGE", program)
    started = time.monotonic()
    with pytest.raises(AssertionError) as failure:
        harness.Bridge(tmp_path, sim, start_seconds=DEADLINE)
    took = time.monotonic() - started
    assert "never_speaks.exe" in str(failure.value)
    assert "no first line within %d s" % DEADLINE in str(failure.value)
    # The deadline, then the stop (terminate, at most 10 s to a kill).
    assert took < DEADLINE + 15, took
    left = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                if b"never_speaks" in f.read():
                    left.append(path)
        except OSError:
            pass  # ended meanwhile
    assert not left, left
