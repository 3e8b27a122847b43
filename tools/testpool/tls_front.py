#!/usr/bin/env python3
"""A loopback TLS server in front of a plain pool, for quenmar-miner's tests.

Each TLS connection it accepts is relayed, as plain text, to a new connection
to the back end (the test pool, or a test's scripted listener), so every pool
test can run over TLS unchanged:

    front = TlsFront(backend_port, "cert.pem", "key.pem").start()
    # the miner: --pool tls://localhost:<front.port> --tls-ca ca.pem

One thread per connection owns its TLS object (a memory BIO: the sockets stay
plain, non-blocking sockets) and relays both ways with backpressure: it reads
no more from one side while 64 KiB wait for the other. What the back end does
to its connection reaches the miner: an orderly close (FIN) as a TLS close
(close_notify first, unless close_notify=False, then FIN), a reset (RST) as a
reset. A failed handshake is recorded in handshake_errors and never reaches
the back end.
"""

import argparse
import select
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

PENDING_LIMIT = 64 * 1024
HANDSHAKE_LIMIT = 30.0


def _reset(sock):
    """Abortive close: RST instead of FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Relay:
    def __init__(self, front, miner):
        self.front, self.miner = front, miner
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = front.context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.backend = None
        self.to_miner = bytearray()     # TLS bytes
        self.to_backend = bytearray()   # plain bytes
        self.miner_ended = self.backend_ended = False
        self.miner_shut = self.backend_shut = False

    # ----- the TLS side
    def _collect(self):
        self.to_miner += self.outgoing.read()

    def _handshake(self):
        deadline = time.monotonic() + HANDSHAKE_LIMIT
        while True:
            try:
                self.tls.do_handshake()
                self._collect()
                return True
            except ssl.SSLWantReadError:
                pass
            self._collect()
            self._send_all_now(self.miner, self.to_miner)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.miner], [], [], left)[0]:
                raise TimeoutError("no handshake within %ss" % HANDSHAKE_LIMIT)
            data = self.miner.recv(65536)
            if not data:
                raise ConnectionError("the client closed during the handshake")
            self.incoming.write(data)

    def _send_all_now(self, sock, buffer):
        while buffer:
            select.select([], [sock], [], 5)
            try:
                n = sock.send(buffer)
            except BlockingIOError:
                continue
            del buffer[:n]

    def _decrypt(self):
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                self.miner_ended = True
                break
            if not data:
                self.miner_ended = True
                break
            self.to_backend += data
        self._collect()

    # ----- relaying
    def run(self):
        self.miner.setblocking(False)
        try:
            self._handshake()
        except (ssl.SSLError, OSError, TimeoutError, ConnectionError) as exc:
            self.front._handshake_failed(exc)
            try:
                self._collect()
                self.miner.send(bytes(self.to_miner))   # the alert, if any
            except OSError:
                pass
            self.miner.close()
            return
        self._send_all_now(self.miner, self.to_miner)
        self.backend = socket.create_connection(("127.0.0.1", self.front.backend_port))
        self.backend.setblocking(False)
        self.front._handshake_done()
        try:
            self._loop()
        finally:
            for sock in (self.miner, self.backend):
                try:
                    sock.close()
                except OSError:
                    pass

    def _loop(self):
        while True:
            if self.miner_ended and not self.to_backend and not self.backend_shut:
                self.backend_shut = True
                try:
                    self.backend.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            if self.backend_ended and not self.to_miner and not self.miner_shut:
                self.miner_shut = True
                try:
                    self.miner.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            if self.miner_shut and self.backend_shut:
                return
            readers = []
            if not self.miner_ended and len(self.to_backend) < PENDING_LIMIT:
                readers.append(self.miner)
            if not self.backend_ended and len(self.to_miner) < PENDING_LIMIT:
                readers.append(self.backend)
            writers = [s for s, b in ((self.miner, self.to_miner), (self.backend, self.to_backend)) if b]
            readable, writable, _ = select.select(readers, writers, [], 1.0)
            if self.front.stopped:
                return
            if self.miner in readable:
                try:
                    data = self.miner.recv(65536)
                except OSError:
                    _reset(self.backend)
                    return
                if data:
                    self.incoming.write(data)
                else:
                    self.incoming.write_eof()
                self._decrypt()
            if self.backend in readable:
                try:
                    data = self.backend.recv(65536)
                except OSError:
                    _reset(self.miner)
                    return
                if data:
                    self.tls.write(data)
                else:
                    self.backend_ended = True
                    if self.front.close_notify:
                        try:
                            self.tls.unwrap()
                        except ssl.SSLError:
                            pass   # our close_notify is out; the miner's may never come
                self._collect()
            for sock, buffer in ((self.miner, self.to_miner), (self.backend, self.to_backend)):
                if sock in writable and buffer:
                    try:
                        del buffer[:sock.send(buffer)]
                    except BlockingIOError:
                        pass
                    except OSError:
                        # The miner's socket is gone (a failed send means it was closed, not
                        # half-closed): the back end sees a reset, as when the miner's side
                        # fails to read, and stops writing at once, as it would on a plain
                        # connection; relaying on would let it write without end.
                        if sock is self.miner:
                            _reset(self.backend)
                            return
                        # The back end is gone: drop what it will never read.
                        buffer.clear()
                        if not self.backend_ended:
                            _reset(self.miner)
                            return


class TlsFront:
    """Listens on host (loopback) and relays each TLS connection to 127.0.0.1:backend_port."""

    def __init__(self, backend_port, certfile, keyfile, host="127.0.0.1", port=0, close_notify=True,
                 log=None, legacy_only=False, client_certificate=False):
        self.backend_port = backend_port
        self.close_notify = close_notify
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certfile, keyfile)
        if legacy_only:
            with warnings.catch_warnings():   # Python warns that these versions are deprecated: the point
                warnings.simplefilter("ignore", DeprecationWarning)
                self.context.set_ciphers("DEFAULT:@SECLEVEL=0")
                self.context.minimum_version = ssl.TLSVersion.TLSv1
                self.context.maximum_version = ssl.TLSVersion.TLSv1_1
        if client_certificate:
            self.context.maximum_version = ssl.TLSVersion.TLSv1_2
            self.context.verify_mode = ssl.CERT_REQUIRED
            self.context.load_verify_locations(certfile)
        self.log = log or (lambda text: None)
        self.handshakes = 0
        self.handshake_errors = []   # text of each failed handshake
        self.stopped = False
        self._cond = threading.Condition()
        self._listener = socket.create_server((host, port))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]

    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True, name="tls front").start()
        return self

    def _accept_loop(self):
        while not self.stopped:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=_Relay(self, sock).run, daemon=True, name="tls relay").start()

    def _handshake_done(self):
        with self._cond:
            self.handshakes += 1
            self._cond.notify_all()

    def _handshake_failed(self, exc):
        self.log("tls handshake failed: %s" % exc)
        with self._cond:
            self.handshake_errors.append(str(exc))
            self._cond.notify_all()

    def wait_handshake_errors(self, count, timeout):
        with self._cond:
            self._cond.wait_for(lambda: len(self.handshake_errors) >= count, timeout)
            return list(self.handshake_errors)

    def stop(self):
        self.stopped = True
        self._listener.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="TLS in front of a loopback pool (see tools/testpool).")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--to", type=int, required=True, help="port of the plain pool on 127.0.0.1")
    ap.add_argument("--cert", required=True, help="certificate chain, PEM")
    ap.add_argument("--key", required=True, help="private key, PEM")
    args = ap.parse_args(argv)
    front = TlsFront(args.to, args.cert, args.key, port=args.port,
                     log=lambda text: print(text, flush=True)).start()
    print("listening 127.0.0.1:%d -> 127.0.0.1:%d" % (front.port, args.to), flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        front.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
