"""Sphinx configuration of the zorvel_sdk documentation (`make docs`).

Every example on the site runs while the site is built: the gallery's scripts
(docs/tutorials, docs/examples) and every `runblock` of the pages, each against
a simulated device server on this machine."""

from __future__ import annotations

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(HERE / "_ext"))
# LSL streams opened while the site is built stay on this machine (before pylsl is imported).
os.environ.setdefault("LSLAPICFG", str(ROOT / "tests" / "lsl-loopback.cfg"))
os.environ.setdefault("MPLBACKEND", "Agg")

import zorvel_sdk  # noqa: E402

project = "zorvel_sdk"
copyright = "the zorvel_sdk authors (MIT)"
version = release = zorvel_sdk.__version__

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "zorvel_docs",
]

default_role = "py:obj"  # `name` in a docstring links to it where it is documented
exclude_patterns = ["_build", "architecture.md", "sg_execution_times.rst", "**/README.rst", "tutorials/*.py", "examples/*.py"]
templates_path: list[str] = []
html_theme = "furo"
html_title = f"zorvel_sdk {release}"
html_static_path: list[str] = []
html_favicon = "favicon.svg"
html_show_sourcelink = False
html_copy_source = False
# The site loads nothing from outside the machine: no web fonts, no CDN (furo uses system fonts).
html_theme_options = {"footer_icons": []}

# The guide's pages are Markdown; their ```{runblock} blocks run as the .rst pages' do.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": ["tutorials", "examples"],
    "gallery_dirs": ["auto_tutorials", "auto_examples"],
    "filename_pattern": "/",  # run every script
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "write_computation_times": False,  # its page loads scripts from a CDN
    "show_signature": False,
    "plot_gallery": "True",
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "line_numbers": False,
    "min_reported_time": 1,
    "capture_repr": ("_repr_html_", "__repr__"),
    "image_scrapers": ("matplotlib",),
    "copyfile_regex": "",
}
