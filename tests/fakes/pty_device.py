"""The far end of a pseudo-terminal, shared by the fake devices.

A device opens a pty pair (raw mode), hands the SDK the slave's path as
``port`` and reads the master in its own thread. Every chunk read is added to
``received`` and ``_pending`` under ``_cond``; the subclass then takes what it
can from ``_pending`` (still under the lock, so waiters see the device's new
state together with the bytes) and answers outside the lock.

``_quiet_at`` is the latest time at which the reader knew the input to be
empty, so the bytes of the chunk being taken arrived after it and before
``_read_at``. A device that times what it receives (the adapter's bus) can
then hold its own reader's lateness against itself, never against the SDK.
"""
import os
import select
import threading
import time
import tty

from helpers import TIMEOUT


class PtyDevice:
    def __init__(self, thread_name: str):
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        # The slave stays open here so that the line survives the SDK's
        # disconnects and reconnects (a master whose slaves are all closed
        # reads EIO).
        self.port = os.ttyname(self._slave)
        self.received = bytearray()  # every byte read, in order
        self._pending = bytearray()
        self._cond = threading.Condition()
        self._write_lock = threading.Lock()
        self._stop = False
        self._poll_interval = 0.05  # the longest the reader waits before looking at _stop
        self._quiet_at = self._read_at = time.monotonic()
        self._thread = threading.Thread(target=self._run, name=thread_name, daemon=True)

    def _start(self) -> None:
        """Starts reading; subclasses call it once their own state is set."""
        self._thread.start()

    def send(self, data: bytes) -> None:
        """Write raw bytes towards the SDK."""
        with self._write_lock:
            view = memoryview(bytes(data))
            while view:
                view = view[os.write(self._master, view):]

    def close(self) -> None:
        self._stop = True
        # The reader must be gone before its descriptors close: a number
        # closed here may be reused at once by the next device's pty.
        self._thread.join(TIMEOUT)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _take(self) -> list:
        """Called under ``_cond`` after each chunk: consume ``_pending``, update
        the device's state, return the work to do outside the lock."""
        raise NotImplementedError

    def _act(self, taken: list) -> None:
        """Called outside the lock with what :meth:`_take` returned."""
        raise NotImplementedError

    def _run(self) -> None:
        size = 4096
        while not self._stop:
            try:
                began = time.monotonic()
                ready, _, _ = select.select([self._master], [], [], self._poll_interval)
                if not ready:
                    self._quiet_at = began  # nothing came during the whole wait
                    continue
                began = time.monotonic()
                chunk = os.read(self._master, size)
            except OSError:
                return
            with self._cond:
                self._read_at = time.monotonic()
                self.received += chunk
                self._pending += chunk
                taken = self._take()
                if len(chunk) < size:
                    # This read took all there was: what comes next came after it began.
                    self._quiet_at = began
                self._cond.notify_all()
            self._act(taken)
