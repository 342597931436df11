"""A TCP connection started without waiting, for the scripts that hold many of them."""
import socket


def start_connect(host, port):
    """A non-blocking socket whose connect to (host, port) is under way (watch it for writing),
    or None when the connect failed at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s
