"""``python -m sonivex.viewer FILE [--port N] [--no-browser]``."""

import sys

from . import main

sys.exit(main())
