"""Sphinx configuration of the sonivex documentation (built by ``./run docs``).

The site documents the installed package: ``sonivex`` and ``_sonivex`` are
imported from the environment that runs Sphinx, so build and install first.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

# The gallery draws with matplotlib; no display is needed or wanted.
os.environ.setdefault("MPLBACKEND", "Agg")

import sonivex  # noqa: E402

import local_inventories  # noqa: E402

project = "sonivex"
author = "the sonivex developers"
copyright = "the sonivex developers"
release = sonivex.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "native_reference",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = [
    "_build",
    "auto_examples/*.ipynb",
    "auto_examples/*.py",
    "auto_examples/*.zip",
    "auto_examples/*.md5",
    "auto_examples/*.json",
    "sg_execution_times.rst",
]
templates_path = ["_templates"]

# Autosummary writes one page per documented object into reference/generated/.
autosummary_generate = True
autosummary_imported_members = False
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types, with units
autodoc_default_options = {"member-order": "groupwise"}
# PyTorch is not part of the documentation environment; sonivex.torch's classes
# derive from torch's, which autodoc then only names.
autodoc_mock_imports = ["torch"]

numpydoc_show_class_members = False  # the class template lists the members itself
# Types in Parameters sections link to their documentation where an inventory has them.
numpydoc_xref_param_type = True
numpydoc_xref_aliases = {
    "Path": "pathlib.Path",
    "PathLike": "os.PathLike",
    "Scan": "sonivex.Scan",
    "Dataset": "sonivex.Dataset",
    "LazyDataset": "sonivex.LazyDataset",
    "Gate": "sonivex.Gate",
    "Interface": "sonivex.Interface",
    "Header": "sonivex.Header",
    "Labels": "sonivex.Labels",
    "Pipeline": "sonivex.preprocessing.Pipeline",
    "Loader": "sonivex.Loader",
    # numpydoc's own aliases are glossary terms, which warn when
    # an inventory is missing: objects do not.
    "array_like": "numpy.typing.ArrayLike",
    "array-like": "numpy.typing.ArrayLike",
    "sequence": "collections.abc.Sequence",
    "iterable": "collections.abc.Iterable",
    "mapping": "collections.abc.Mapping",
    "dict-like": "collections.abc.Mapping",
    "array": "numpy.ndarray",
    "string": "str",
    "bool": "bool",
    "boolean": "bool",
    "generator": "collections.abc.Generator",
    "scalar": "numpy.generic",
}
numpydoc_xref_ignore = {
    "optional",
    "or",
    "of",
    "shape",
    "default",
    "to",
    "and",
    "the",
    "in",
    "a",
    "an",
    "each",
    "one",
    "per",
    "ndarray",
    "dtype",
    "callable",
    "path",
    "paths",
}
numpydoc_validation_checks: set[str] = set()

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Offline builds: each project's inventory is read from a local file or left out
# (see docs/_ext/local_inventories.py), so the build never reaches the network.
intersphinx_mapping = local_inventories.mapping(
    {
        "python": "https://docs.python.org/3/",
        "numpy": "https://numpy.org/doc/stable/",
        "scipy": "https://docs.scipy.org/doc/scipy/",
        "h5py": "https://docs.h5py.org/en/stable/",
        "dask": "https://docs.dask.org/en/stable/",
    }
)
intersphinx_timeout = 1

sphinx_gallery_conf = {
    "examples_dirs": [str(HERE.parent / "examples")],
    "gallery_dirs": [str(HERE / "auto_examples")],
    "filename_pattern": r"/plot_",
    # The demo lives in examples/ too but is no gallery page.
    "ignore_pattern": r"(quickstart|__init__)\.py",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "within_subsection_order": "FileNameSortKey",
    "show_memory": False,
    "show_signature": False,
    "write_computation_times": False,
}

html_theme = "pydata_sphinx_theme"
html_title = f"sonivex {release}"
html_static_path: list[str] = []
html_show_sourcelink = False
html_copy_source = False
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "navbar_end": ["theme-switcher", "navbar-icon-links"],
    "icon_links": [],
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
}
html_context = {"default_mode": "light"}
