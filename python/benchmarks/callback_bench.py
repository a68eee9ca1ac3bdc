"""What a Python arm pays per callback: read_joints of 7 joints called
through its export on a Python arm (Python -> library -> the Python slot,
which encodes the map into a library buffer -> library, which decodes and
re-encodes it -> Python, which decodes it), beside a bare ctypes callback in
the same run (the anchor: libc's qsort of two ints, one call from C into a
Python comparator): the best mean of five batches, and the median of single
calls.

Run after a build:
    PYTHONPATH=python TARNWICK_TELEOP_LIB=build/libtarnwick_teleop.so \\
        /usr/bin/python3 python/benchmarks/callback_bench.py
"""

import ctypes
import ctypes.util
import statistics
import time
import timeit

import tarnwick_teleop as tt
from tarnwick_teleop import _callbacks


class Arm:
    def __init__(self):
        self.joints = {f"joint_{j}": 0.1 * j for j in range(7)}

    def read_joints(self):
        return self.joints


def per_call_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def median_us(fn, number):
    clock = time.perf_counter_ns
    samples = []
    for _ in range(number):
        t0 = clock()
        fn()
        samples.append(clock() - t0)
    return statistics.median(samples) / 1e3


def main():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))(
        lambda a, b: a[0] - b[0])
    pair = (ctypes.c_int * 2)(2, 1)
    libc.qsort.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, type(compare)]
    libc.qsort.restype = None

    def bare():
        pair[0], pair[1] = 2, 1
        libc.qsort(pair, 2, ctypes.sizeof(ctypes.c_int), compare)

    item = next(m for i in tt.manifest["callback_interfaces"] if i["name"] == "ArmCallbacks"
                for m in i["methods"] if m["name"] == "read_joints")
    arm = Arm()
    add = _callbacks.registry.add

    def through_library():
        return tt.library.call(item, receiver=add(arm))  # the export releases the handle

    assert through_library() == arm.joints
    anchor = per_call_us(bare, 20000)
    full = per_call_us(through_library, 5000)
    anchor_median = median_us(bare, 20000)
    full_median = median_us(through_library, 20000)
    print(f"{'call':<40}{'us':>9}{'x anchor':>10}{'median us':>11}{'x anchor':>10}")
    print(f"{'bare ctypes callback (anchor)':<40}{anchor:>9.2f}{1.0:>10.1f}{anchor_median:>11.2f}{1.0:>10.1f}")
    print(f"{'read_joints export on a Python arm':<40}{full:>9.2f}{full / anchor:>10.1f}"
          f"{full_median:>11.2f}{full_median / anchor_median:>10.1f}")


if __name__ == "__main__":
    main()
