"""The recorder, the LSL bridge and the live view through a fault proxy for some minutes (a random
fault every 20-60 s): each process flat after the warm-up, every hole in the recording one of its
gaps, every stop by SIGTERM clean. `soak.py --minutes 120` is the same by hand;
ZORVEL_SOAK_MINUTES runs this one longer."""

import os

import pytest
from soak import soak


@pytest.mark.long
def test_the_tools_run_through_faults_without_growing_or_losing_a_sample(tmp_path, pylsl):
    minutes = float(os.environ.get("ZORVEL_SOAK_MINUTES", 3))
    lines: list[str] = []
    problems = soak(minutes * 60, tmp_path, warm_up=minutes * 60 / 3, report=lines.append)
    print("\n".join(lines[-4:]))
    assert problems == [], "\n".join(problems + lines[-4:])
