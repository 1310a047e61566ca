"""Host contract of the clip transforms: the very same object for no-ops, float32 (N, 1) results,
numpy-equal samples, and Python's own exceptions for bad factors."""

import json

import pytest

PRELUDE = """
import json
import numpy as np
rng = np.random.default_rng(3)
x = rng.uniform(-1, 1, (4801, 1)).astype(np.float32)
x1d = x[:, 0].copy()
short = x[:1152].copy()
empty = np.zeros((0, 1), np.float32)

def ref_resample(d, new_len):
    old = len(d)
    xs = np.linspace(0, old - 1, new_len)
    return np.interp(xs, np.arange(old), d.reshape(-1)).astype(np.float32).reshape(-1, 1)

def ref_fade(d, ms=12, sr=48000):
    n = len(d)
    k = int(sr * ms / 1000)
    if k <= 1 or 2 * k >= n:
        return d
    r = np.linspace(0, 1, k, dtype=np.float32).reshape(-1, 1)
    out = d.reshape(-1, 1).astype(np.float32).copy()
    out[:k] *= r
    out[-k:] *= r[::-1]
    return out
"""


@pytest.mark.parametrize(
    "call, arg",
    [
        ("m.apply_fade(short)", "short"),
        ("m.apply_fade(x, 0.03)", "x"),
        ("m.apply_fade(None)", "None"),
        ("m.apply_fade(empty)", "empty"),
        ("m.resample_pitch(x, 0)", "x"),
        ("m.resample_pitch(x, 0.0)", "x"),
        ("m.apply_speed(x)", "x"),
        ("m.apply_speed(x, 1)", "x"),
        ("m.apply_speed(x1d, 1.0)", "x1d"),
        ("m.apply_speed(None, 0)", "None"),
        ("m.resample_pitch(empty, float('nan'))", "empty"),
    ],
)
def test_no_op_returns_the_very_same_object(run_engine, call, arg):
    r = run_engine(PRELUDE + f"print('SAME', {call} is {arg})")
    assert r.returncode == 0, r.stderr
    assert "SAME True" in r.lines


@pytest.mark.parametrize(
    "call, expected",
    [
        ("m.apply_fade(x)", "ref_fade(x)"),
        ("m.apply_fade(x1d.astype(np.float64), 5, 44100)", "ref_fade(x1d, 5, 44100)"),
        ("m.apply_fade(x, ms=30.0, sr=48000.0)", "ref_fade(x, 30, 48000)"),
        ("m.resample_pitch(x, -4)", "ref_resample(x, int(len(x) / 2 ** (-4 / 12)))"),
        ("m.resample_pitch(x1d, 4)", "ref_resample(x, int(len(x) / 2 ** (4 / 12)))"),
        ("m.resample_pitch(x, 2.5)", "ref_resample(x, int(len(x) / 2 ** (2.5 / 12)))"),
        ("m.apply_speed(x, 1.5)", "ref_resample(x, 3200)"),
        ("m.apply_speed(x, 0.75)", "ref_resample(x, 6401)"),
        ("m.apply_speed(x, 2)", "ref_resample(x, 2400)"),
        ("m.apply_speed(x, -1)", "x[:1]"),
        ("m.apply_speed(x[:1], 0.5)", "np.repeat(x[:1], 2, axis=0)"),
        # Layouts that cannot be read in place: a strided view, Fortran order, a wider dtype.
        ("m.apply_fade(np.repeat(x, 2, axis=0)[::2])", "ref_fade(x)"),
        ("m.resample_pitch(np.asfortranarray(x), -4)", "ref_resample(x, int(len(x) / 2 ** (-4 / 12)))"),
        ("m.apply_speed(x.astype(np.float64), 1.5)", "ref_resample(x, 3200)"),
    ],
)
def test_result_is_a_new_float32_column_equal_to_numpy(run_engine, call, expected):
    r = run_engine(
        PRELUDE
        + f"""
before = x.copy()
got = {call}
want = {expected}
print(json.dumps(dict(shape=list(got.shape), dtype=str(got.dtype), equal=bool(np.array_equal(got, want)),
                      shares=bool(np.shares_memory(got, x)), untouched=bool(np.array_equal(x, before)),
                      contiguous=bool(got.flags.c_contiguous), writeable=bool(got.flags.writeable))))
"""
    )
    assert r.returncode == 0, r.stderr
    result = json.loads(r.lines[0])
    assert result["shape"][1] == 1 and result["dtype"] == "float32"
    assert result["equal"], call
    assert not result["shares"]
    assert result["untouched"]
    assert result["contiguous"] and result["writeable"]  # the caller's own new array


def test_three_second_pitch_examples(run_engine):
    r = run_engine(
        "import numpy as np\nc = np.zeros((144000, 1), np.float32)\n"
        "print(len(m.resample_pitch(c, -4)), len(m.resample_pitch(c, 4)))"
    )
    assert r.lines[0] == "181428 114292"


@pytest.mark.parametrize(
    "call, error",
    [
        ("m.apply_speed(x, 0)", "ZeroDivisionError"),
        ("m.apply_speed(x, -0.0)", "ZeroDivisionError"),
        ("m.apply_speed(x, float('nan'))", "ValueError"),
        ("m.apply_speed(x, float('inf'))", "ValueError"),
        ("m.apply_speed(x, 1e-300)", "ValueError"),
        ("m.resample_pitch(x, 1e6)", "ValueError"),
        ("m.resample_pitch(x, -1e6)", "ValueError"),
        ("m.resample_pitch(x, float('nan'))", "ValueError"),
        ("m.apply_fade(x, float('nan'))", "ValueError"),
        ("m.apply_speed(x, 10 ** 400)", "OverflowError"),
        ("m.resample_pitch(x, -(10 ** 400))", "OverflowError"),
        ("m.apply_fade(x, 12, 10 ** 400)", "OverflowError"),
        ("m.apply_speed(x, '2')", "TypeError"),
        ("m.apply_speed(np.zeros((4, 2), np.float32), 2)", "ValueError"),
    ],
)
def test_bad_factors_raise_python_exceptions(run_engine, call, error):
    r = run_engine(
        PRELUDE
        + f"""
try:
    {call}
except Exception as e:
    print('RAISED', type(e).__name__, e)
"""
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith(f"RAISED {error} "), r.lines
