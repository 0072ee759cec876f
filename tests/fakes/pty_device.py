"""The far end of a pseudo-terminal, shared by the fake devices.

A device opens a pty pair (raw mode), hands the SDK the slave's path as
``port`` and reads the master in its own thread. Every chunk read is added to
``received`` and ``_pending`` under ``_cond``; the subclass then takes what it
can from ``_pending`` (still under the lock, so waiters see the device's new
state together with the bytes) and answers outside the lock.
"""
import os
import select
import threading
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
        while not self._stop:
            try:
                ready, _, _ = select.select([self._master], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(self._master, 4096)
            except OSError:
                return
            with self._cond:
                self.received += chunk
                self._pending += chunk
                taken = self._take()
                self._cond.notify_all()
            self._act(taken)
