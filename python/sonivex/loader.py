"""Batches for training: epochs, shuffling at near-sequential speed, shards and resuming.

A :class:`Loader` (``ds.loader(...)`` of a :class:`~sonivex.Dataset` or
:class:`~sonivex.LazyDataset`) yields ``(X, y)`` batches of one subset of the
rows. The order of an epoch is a function of ``(seed, epoch)`` and the subset
alone:

- no shuffle: the rows in row order;
- ``"full"``: a uniform random permutation of the rows;
- ``"block"``: the rows grouped in blocks of one stored chunk each (about
  1 MiB of consecutive rows), the blocks in a random order, then the rows
  shuffled inside buffers of ``buffer_blocks`` blocks: reading from disk then
  touches each chunk once per epoch, as reading in file order does.

Epochs follow one another by themselves: iterating a loader whose epoch was
consumed to its ``len()`` (exhausted or not, as trainers that count batches
leave it) starts the next epoch; :meth:`Loader.set_epoch` chooses one.
:meth:`Loader.state_dict` tells an epoch done (``batches == len(loader)``)
from one not started (``batches == 0``).

Ranks (distributed training) get equal work, as ``DistributedSampler`` does:
the epoch's order of ``n`` rows is cut into ``world_size`` consecutive pieces
of ``ceil(n / world_size)`` rows, the last ones completed by repeating rows
from the start of the same order, so every rank has the same number of
batches and every row is visited each epoch. With ``drop_last=True`` each
rank takes ``floor(n / world_size)`` rows instead and only full batches: up
to ``world_size * batch_size - 1`` rows are left out of the epoch (other ones
each epoch when shuffled). Either way concatenating the ranks' rows in rank
order gives the epoch's order, whatever the number of ranks.

Each rank's rows are read in segments of whole batches (about
``buffer_blocks`` blocks). The workers of one rank (``torch.utils.data``
workers, see :mod:`sonivex.torch`) share them out, and the batches arrive in
the rank's order whatever the number of workers.
"""

from __future__ import annotations

from ._loader import (
    DEFAULT_BUFFER_BLOCKS as DEFAULT_BUFFER_BLOCKS,
    Augment as Augment,
    Balance as Balance,
    Loader,
    LoaderKeywords,
    LoaderOptions,
    PerCube,
    Shuffle,
    Source,
)

__all__ = ["Loader", "LoaderKeywords", "LoaderOptions", "PerCube", "Shuffle", "Source"]

# Defined beside the datasets that make them; documented, pickled and shown here.
for _public in (Loader, LoaderOptions, PerCube):
    _public.__module__ = __name__
del _public
