"""The run loop the simulators share: bind, announce, serve until told to
stop, and never outlive the test that started them."""
import os
import signal
import sys
import threading


def reply(handler, status, text, content_type, reason=None):
    """One whole HTTP answer with its Content-Length. A client that has
    already gone (its own time-out) is no fault of the simulator."""
    body = text.encode("utf-8")
    handler.send_response(status, reason)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    try:
        handler.wfile.write(body)
    except OSError:
        pass


def bind(server_class, address, port, handler):
    """The server, or "BIND-FAILED <reason>" and exit status 2."""
    try:
        return server_class((address, port), handler)
    except OSError as error:
        print("BIND-FAILED %s" % error, flush=True)
        sys.exit(2)


def serve(server, watch_stdin, on_stop=None):
    """Prints "LISTENING <address> <port>" and serves until SIGTERM, SIGINT
    or, with watch_stdin, the end of standard input (its parent has gone)."""
    def stop(*_):
        if on_stop is not None:
            on_stop()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if watch_stdin:
        def watch():
            # The raw descriptor: a buffered reader's lock held by this
            # thread would stop the interpreter from ending.
            while os.read(sys.stdin.fileno(), 4096):
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()

    host, port = server.server_address[:2]
    print("LISTENING %s %d" % (host, port), flush=True)
    server.serve_forever()
    server.server_close()
    sys.stdout.flush()
    # A watcher still blocked in its read must not hold up the exit.
    os._exit(0)
