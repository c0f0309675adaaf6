"""``python -m sonivex``: the ``sonivex`` command line."""

from .cli import main

main()
