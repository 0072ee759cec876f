"""The shared Python-face helpers, seen from Python."""
import enum
import fractions
import threading
import time

import numpy as np
import pytest

import pyglue_probe as p


@pytest.mark.parametrize("func, good, bad, message", [
    (p.text, "abc", type("S", (str,), {})("x"), "value must be str, not S"),
    (p.text_or_none, None, b"x", "value must be str or None, not bytes"),
    (p.byte_string, b"\x00", bytearray(b"x"), "value must be bytes, not bytearray"),
    (p.flag, True, 1, "value must be bool, not int"),
    (p.map, {"a": 1}, [("a", 1)], "value must be dict, not list"),
    (p.integer, 3, "3", "value must be a real number, not str"),
    (p.real, 2, None, "value must be a real number, not NoneType"),
])
def test_argument_checks(func, good, bad, message):
    func(good)
    with pytest.raises(TypeError, match="^" + message + "$"):
        func(bad)


@pytest.mark.parametrize("func", [p.text, p.text_or_none])
def test_text_without_utf8_form_names_the_argument(func):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed in value"):
        func("ok\ud800")


@pytest.mark.parametrize("func", [p.integer, p.real])
def test_numpy_durations_and_dates_are_no_numbers(func):
    for value in (np.timedelta64(5, "s"), np.datetime64("2020-01-01")):
        with pytest.raises(TypeError, match="^value must be a real number, not (timedelta64|datetime64)$"):
            func(value)


def test_finite_seconds():
    assert p.finite_seconds(-1) == -1.0 and p.finite_seconds(1e9) == 1e9
    for value, message in ((float("nan"), "must not be NaN"), (float("inf"), "must be finite"),
                           (-float("inf"), "must be finite"), (1e300, "must be at most 1e9 seconds")):
        with pytest.raises(ValueError, match="^value " + message):
            p.finite_seconds(value)


@pytest.mark.parametrize("value, expected", [(1.9, 1), (-1.9, -1), (True, 1),
                                             (np.float32(7.5), 7), (fractions.Fraction(7, 2), 3)])
def test_integer_drops_the_fraction(value, expected):
    assert p.integer(value) == expected


def test_integer_limits():
    with pytest.raises(OverflowError):
        p.integer(2 ** 70)
    with pytest.raises(ValueError):
        p.integer(float("nan"))


def test_containers_are_converted_not_retyped():
    assert p.to_list({"a": 1, "b": 2}) == ["a", "b"]
    source = {"a": 1}
    copy = p.copy_dict(source)
    copy["b"] = 2
    assert source == {"a": 1}


def test_hex_dump():
    assert p.hex_dump(b"\x55\xaa\x00\x14") == "55 AA 00 14"
    assert p.hex_dump(b"") == ""


def test_enumerations_are_genuine():
    assert issubclass(p.Color, enum.Enum) and p.Color("red") is p.Color.RED
    assert p.Color.__module__ == "pyglue_probe"
    assert issubclass(p.Level, enum.IntEnum) and p.Level.HIGH == 2


def test_records():
    a = p.Point(1)
    assert (a.x, a.y, a.tags) == (1, 0, [])
    assert p.Point(1).tags is not a.tags
    assert a == p.Point(1, 0, []) and repr(a) == "Point(x=1, y=0, tags=[])"
    with pytest.raises(TypeError):
        p.Point()
    frozen = p.Frozen()
    with pytest.raises(AttributeError):
        frozen.a = 2
    assert hash(frozen) == hash(p.Frozen())


def test_class_on_python_base_binds_self():
    child = p.Child({"k": 1})
    assert child["k"] == 1 and child.twice(1) == 42
    child.base = 1
    assert child.twice(3) == 6


def test_worker_releases_the_gil_while_it_sleeps():
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    worker = p.sleep_in_worker(0.2)
    assert worker.daemon and worker.name == "probe-worker"
    worker.join(5)
    stop.set()
    counter.join(5)
    assert not worker.is_alive() and ticks > 20


def test_deadline():
    assert p.deadline_left(None) is None
    assert p.deadline_left(0) == 0
    assert 0 < p.deadline_left(5) <= 5
