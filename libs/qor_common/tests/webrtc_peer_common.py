"""What the two WebRTC test peers share: the event lines on standard output and the tampered
description."""
import json
import re
import sys
import threading

_out_lock = threading.Lock()


def emit(event, **fields):
    """One event as one JSON line on standard output (from any thread)."""
    fields["event"] = event
    with _out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def tamper(sdp):
    """The description with the first byte of every fingerprint changed."""

    def change(match):
        digest = match.group(2)
        first = "00" if digest[:2] != "00" else "01"
        return match.group(1) + first + digest[2:]

    return re.sub(r"(a=fingerprint:\S+ )([0-9A-Fa-f:]+)", change, sdp)
