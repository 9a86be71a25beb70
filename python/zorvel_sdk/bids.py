"""A recording's EEG as a BIDS-EEG dataset, written through mne-bids (`Recording.to_bids`).

The module's channels as MNE gets them (`Recording.to_mne`) go into BrainVision (or EDF)
files in the BIDS layout; mne-bids writes channels.tsv (types and units), events.tsv (each
marker, and each gap as a ``BAD_ACQ_SKIP`` event with its duration) and the sidecar JSON, to
which the device's and the module's description are added: manufacturer, model (the module's
name), reference, the cap's label scheme, the recording type ("discontinuous" where the
recording has gaps), and the server's, device's and module's URNs with the module's metadata.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from zorvel_sdk.recording import Recording


def _jsonable(value: Any) -> Any:
    """Metadata as JSON holds it: bytes that are no JSON as text, where they are text."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return value


def write(rec: Recording, root: str | os.PathLike[str], *, subject: str, task: str, session: str | None = None,
          run: int | str | None = None, module: str = "eeg", format: str = "BrainVision",
          overwrite: bool = False) -> Any:
    """Writes one module of `rec` into the BIDS dataset at `root`; see `Recording.to_bids`."""
    import mne_bids  # an optional extra: pip install zorvel_sdk[bids]

    if format not in ("BrainVision", "EDF"):
        raise ValueError(f"format must be 'BrainVision' or 'EDF', not {format!r}")
    description = rec.description(module)
    raw = rec.to_mne(module)
    path = mne_bids.BIDSPath(subject=subject, session=session, task=task, run=run, root=os.fspath(root),
                             datatype="eeg")
    mne_bids.write_raw_bids(raw, path, format=format, allow_preload=True, overwrite=overwrite, verbose=False)
    gaps = rec.gaps.get(description.name) or []
    sidecar = {
        "Manufacturer": "Zorvel",
        "ManufacturersModelName": description.name,
        "EEGReference": description.reference or "n/a",
        "RecordingType": "discontinuous" if gaps else "continuous",
        "ZorvelServer": rec.url,
        "ZorvelDevice": description.device_urn,
        "ZorvelModule": description.urn,
        "ZorvelMetadata": [_jsonable(m) for m in rec.metadata.get(description.urn, [])],
    }
    if description.cap:
        sidecar["EEGPlacementScheme"] = description.cap
    json.dumps(sidecar)  # what cannot be JSON fails here, before the file is touched
    mne_bids.update_sidecar_json(path.copy().update(suffix="eeg", extension=".json"), sidecar, verbose=False)
    return path
