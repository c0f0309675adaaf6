"""End-to-end demo of the sonivex native module on synthetic data."""
import _sonivex as sx


def main() -> None:
    header = sx.SAMHeader(scanspline=64, nlines=48, scanlen=1024, samplerate=250.0, tzero=1200,
                          resolution=25.0, mode="echo", transducer_in="PT-50 50 MHz",
                          cellid="demo-cell", extra={"operator": "synthetic", "gain_db": 12.5})
    print("header:", header.json_str())
    print("stable hash:", hex(header.__hash__()))
    t = header.time()
    print(f"time axis: {t[0]:.1f} ns .. {t[-1]:.1f} ns ({len(t)} samples)")

    labels = sx.SAMLabels([0] * 40 + [1] * 6 + [2] * 2 + [-1] * 16, ["healthy", "delamination", "void"])
    print("classes:", labels.class_distribution())
    other = sx.SAMLabels([0, 2, 1], ["healthy", "Delamination", "crack"])
    merged = sx.merge_labels([labels, other])
    print("merged names:", merged.label_names, "->", merged.class_distribution())


if __name__ == "__main__":
    main()
