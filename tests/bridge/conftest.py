import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


@pytest.fixture
def make_sim():
    sims = []

    def start(**kw):
        s = harness.Sim(**kw)
        sims.append(s)
        return s

    yield start
    for s in sims:
        s.stop()


@pytest.fixture
def make_bridge(tmp_path):
    bridges = []

    def start(sim, **kw):
        b = harness.Bridge(tmp_path, sim, **kw)
        bridges.append(b)
        return b

    yield start
    for b in bridges:
        b.stop()


@pytest.fixture
def card(tmp_path):
    return harness.make_card(str(tmp_path / "card.bin"), 20240001)
