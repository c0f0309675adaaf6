"""One rank of the distributed tests of tests/public/test_torch.py: joins the group through
the test's store on 127.0.0.1, trains two epochs of a sonivex loader with an all-reduce per
batch (a rank with more batches than another would wait for it until the timeout), and
prints the rows of each epoch as JSON."""

import datetime
import json
import sys

import torch
import torch.distributed as dist

import sonivex as sx
from sonivex.torch import DataLoader


def main() -> None:
    path, port, rank, world, workers, drop_last = sys.argv[1:]
    rank, world, workers = int(rank), int(world), int(workers)
    timeout = datetime.timedelta(seconds=30)
    store = dist.TCPStore("127.0.0.1", int(port), is_master=False, timeout=timeout)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world, timeout=timeout)
    ds = sx.open_dataset(path, lazy=True)
    ds.split(0.25, seed=0, groups="cube")
    # Rows are told apart by their samples (random, so no two alike).
    X = ds.X[:]
    row_of = {X[i].tobytes(): i for i in range(len(ds))}
    loader = ds.loader(32, seed=7, rank=rank, world_size=world, drop_last=drop_last == "1")
    context = "fork" if workers else None
    batches = DataLoader(loader, num_workers=workers, multiprocessing_context=context)
    epochs = []
    for epoch in range(2):
        batches.set_epoch(epoch)
        rows = []
        for x, _ in batches:
            step = torch.ones(1)
            dist.all_reduce(step)  # every rank takes part in every step
            rows.extend(row_of[r.numpy().tobytes()] for r in x)
        count = torch.tensor([len(rows)])
        dist.all_reduce(count, op=dist.ReduceOp.MAX)
        epochs.append({"rows": rows, "batches": len(batches), "most": int(count)})
    dist.barrier()
    dist.destroy_process_group()
    print(json.dumps({"rank": rank, "train": ds.train_indices.tolist(), "epochs": epochs}))


if __name__ == "__main__":
    main()
