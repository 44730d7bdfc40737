#!/usr/bin/python3
"""A WebRTC data-channel peer on GStreamer's webrtcbin, driven by JSON lines.

The commands and events are those of webrtc_peer_aiortc.py (see there). Differences of this peer:
  - webrtcbin cannot send an empty message: "send" with no data reports an error event instead.
  - webrtcbin checks no remote fingerprint itself, so it connects to a tampered description.
  - webrtcbin reports no "closed" state after its pipeline stops, and stopping it sends nothing to
    the far side (no end of the association); "close" closes the channels first (stream resets
    the far side sees at once), waits up to 2 s for them, then stops the pipeline and emits "closed".
Host candidates use 127.0.0.1 only. GST_REGISTRY should name a temporary file (the caller's).
"""
import base64
import json
import os
import re
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

from webrtc_peer_common import emit, tamper  # noqa: E402


CONNECTION_STATES = {
    GstWebRTC.WebRTCPeerConnectionState.NEW: "new",
    GstWebRTC.WebRTCPeerConnectionState.CONNECTING: "connecting",
    GstWebRTC.WebRTCPeerConnectionState.CONNECTED: "connected",
    GstWebRTC.WebRTCPeerConnectionState.DISCONNECTED: "disconnected",
    GstWebRTC.WebRTCPeerConnectionState.FAILED: "failed",
    GstWebRTC.WebRTCPeerConnectionState.CLOSED: "closed",
}
ICE_STATES = {
    GstWebRTC.WebRTCICEConnectionState.NEW: "new",
    GstWebRTC.WebRTCICEConnectionState.CHECKING: "checking",
    GstWebRTC.WebRTCICEConnectionState.CONNECTED: "connected",
    GstWebRTC.WebRTCICEConnectionState.COMPLETED: "completed",
    GstWebRTC.WebRTCICEConnectionState.FAILED: "failed",
    GstWebRTC.WebRTCICEConnectionState.DISCONNECTED: "disconnected",
    GstWebRTC.WebRTCICEConnectionState.CLOSED: "closed",
}

CANDIDATE_TYPES = {
    Nice.CandidateType.HOST: "host",
    Nice.CandidateType.SERVER_REFLEXIVE: "srflx",
    Nice.CandidateType.PEER_REFLEXIVE: "prflx",
    Nice.CandidateType.RELAYED: "relay",
}


def address_text(address):
    return "%s:%d" % (address.dup_string(), address.get_port())


def turn_uri(url, username, credential):
    """turn:host:port[?transport=udp] with credentials as webrtcbin wants it: turn://user:pass@host:port."""
    rest = url.split(":", 1)[1]
    scheme = url.split(":", 1)[0]
    rest = rest.split("?", 1)[0]
    quote = GLib.Uri.escape_string
    return "%s://%s:%s@%s" % (scheme, quote(username or "", None, False), quote(credential or "", None, False), rest)


class Peer:
    def __init__(self):
        self.pipeline = None
        self.webrtc = None
        self.channels = {}
        self.tamper = False
        self.closed = False
        self.mid = None
        self.closed_labels = set()
        self.pair = dict(local_type=None, remote_type=None, local_address=None, remote_address=None)

    # --- events (from GStreamer's threads; emit serialises the lines) -----------------------------
    def watch_channel(self, channel):
        label = channel.get_property("label")
        self.channels[label] = channel

        announced = []

        def opened(*_):
            if announced:
                return  # a channel announced open at once also signals "on-open"
            announced.append(True)
            max_rexmit = channel.get_property("max-retransmits")
            emit("channel_open", label=label, ordered=channel.get_property("ordered"),
                 max_retransmits=None if max_rexmit < 0 else max_rexmit, id=channel.get_property("id"))

        channel.connect("on-open", opened)
        def closed(*_):
            self.closed_labels.add(label)
            emit("channel_close", label=label)

        channel.connect("on-close", closed)
        channel.connect("on-error", lambda _c, err: emit("error", message="channel %s: %s" % (label, err)))

        def data(_c, data):
            raw = data.get_data() if data is not None else b""
            emit("message", label=label, data=base64.b64encode(bytes(raw or b"")).decode(), binary=True)

        def text(_c, data):
            emit("message", label=label, data=base64.b64encode((data or "").encode()).decode(), binary=False)

        channel.connect("on-message-data", data)
        channel.connect("on-message-string", text)
        if channel.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN:
            opened()

    def on_candidate(self, _w, mline, candidate):
        emit("local_candidate", candidate=candidate, sdp_mid=self.mid or str(mline), sdp_mline_index=mline)

    def on_gathering(self, *_):
        if self.webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            emit("gathering_complete")

    def on_connection_state(self, *_):
        emit("connection_state", state=CONNECTION_STATES.get(self.webrtc.get_property("connection-state"), "?"))

    def on_ice_state(self, *_):
        emit("ice_state", state=ICE_STATES.get(self.webrtc.get_property("ice-connection-state"), "?"))

    # --- commands ------------------------------------------------------------------------------
    def start(self, cmd):
        self.tamper = bool(cmd.get("tamper_fingerprint", False))
        self.pipeline = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        if cmd.get("relay_only"):
            self.webrtc.set_property("ice-transport-policy", GstWebRTC.WebRTCICETransportPolicy.RELAY)
        for server in cmd.get("ice_servers", []):
            urls = server["urls"] if isinstance(server["urls"], list) else [server["urls"]]
            for url in urls:
                if url.startswith("stun:"):
                    self.webrtc.set_property("stun-server", "stun://" + url[len("stun:"):])
                elif url.startswith("turn:"):
                    uri = turn_uri(url, server.get("username"), server.get("credential"))
                    if not self.webrtc.emit("add-turn-server", uri):
                        emit("error", message="TURN server refused")
        # webrtcbin leaves its ICE object floating, so the binding would take it over and free it
        # with the wrapper: keep the wrapper and an extra reference for the life of the process.
        self.ice = self.webrtc.get_property("ice-agent")
        self.ice.ref()
        self.ice.set_property("ice-tcp", False)
        self.agent = agent = self.ice.get_property("agent")
        address = Nice.Address.new()
        address.set_from_string("127.0.0.1")
        agent.add_local_address(address)
        agent.connect("new-selected-pair-full", self.on_selected_pair)
        self.webrtc.connect("on-ice-candidate", self.on_candidate)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.webrtc.connect("notify::connection-state", self.on_connection_state)
        self.webrtc.connect("notify::ice-connection-state", self.on_ice_state)
        self.webrtc.connect("on-data-channel", lambda _w, channel: self.watch_channel(channel))
        self.pipeline.add(self.webrtc)
        bus = self.pipeline.get_bus()
        bus.add_signal_watch()
        def bus_error(_bus, message):
            error, debug = message.parse_error()
            emit("error", message="%s (%s)" % (error.message, debug or ""))

        bus.connect("message::error", bus_error)
        self.pipeline.set_state(Gst.State.PLAYING)
        if cmd.get("role", "offerer") == "offerer":
            for c in cmd.get("channels") or [{"label": "data"}]:
                options = Gst.Structure.new_empty("application/data-channel")
                options.set_value("ordered", bool(c.get("ordered", True)))
                if c.get("max_retransmits") is not None:
                    options.set_value("max-retransmits", int(c["max_retransmits"]))
                channel = self.webrtc.emit("create-data-channel", c["label"], options)
                if channel is None:
                    emit("error", message="create-data-channel failed")
                    continue
                self.watch_channel(channel)
            promise = Gst.Promise.new_with_change_func(self.on_description_created, "offer")
            self.webrtc.emit("create-offer", None, promise)

    def on_description_created(self, promise, kind):
        promise.wait()
        reply = promise.get_reply()
        description = reply.get_value(kind) if reply is not None else None
        if description is None:
            emit("error", message="create-%s failed" % kind)
            return
        sdp = description.sdp.as_text()
        mid = re.search(r"^a=mid:(\S+)", sdp, re.M)
        self.mid = mid.group(1) if mid else None
        self.webrtc.emit("set-local-description", description, Gst.Promise.new())
        if self.tamper:
            sdp = tamper(sdp)
        emit("local_description", type=kind, sdp=sdp)

    def remote_description(self, cmd):
        result, message = GstSdp.SDPMessage.new_from_text(cmd["sdp"])
        if result != GstSdp.SDPResult.OK:
            emit("error", message="remote description does not parse")
            return
        kind = GstWebRTC.WebRTCSDPType.OFFER if cmd["type"] == "offer" else GstWebRTC.WebRTCSDPType.ANSWER
        description = GstWebRTC.WebRTCSessionDescription.new(kind, message)
        if cmd["type"] == "offer":
            def set_done(promise, _):
                promise.wait()
                answer = Gst.Promise.new_with_change_func(self.on_description_created, "answer")
                self.webrtc.emit("create-answer", None, answer)

            self.webrtc.emit("set-remote-description", description, Gst.Promise.new_with_change_func(set_done, None))
        else:
            self.webrtc.emit("set-remote-description", description, Gst.Promise.new())

    def remote_candidate(self, cmd):
        text = cmd.get("candidate") or ""
        if text.startswith("a="):
            text = text[2:]
        if not text:
            return  # webrtcbin 1.22 has no end-of-candidates call
        if not text.startswith("candidate:"):
            text = "candidate:" + text
        self.webrtc.emit("add-ice-candidate", int(cmd.get("sdp_mline_index", 0)), text)

    def send(self, cmd):
        data = base64.b64decode(cmd.get("data", ""))
        channel = self.channels[cmd["label"]]
        if not data:
            emit("error", message="webrtcbin cannot send an empty message")
            return
        if cmd.get("binary", True):
            channel.emit("send-data", GLib.Bytes.new(data))
        else:
            channel.emit("send-string", data.decode())

    def on_selected_pair(self, _agent, _stream, _component, local, remote):
        self.pair = dict(local_type=CANDIDATE_TYPES.get(local.type, "?"), remote_type=CANDIDATE_TYPES.get(remote.type, "?"),
                         local_address=address_text(local.addr), remote_address=address_text(remote.addr))

    def selected_pair(self):
        """The pair the ICE agent selected last (webrtcbin 1.22 has no candidate statistics for a
        session without media), as its libnice agent announced it."""
        emit("selected_pair", **self.pair)

    def close(self):
        if self.closed:
            return
        self.closed = True
        for channel in list(self.channels.values()):
            channel.emit("close")
        # Stopping the pipeline sends nothing: let the channels' stream resets finish first.
        deadline = time.monotonic() + 2
        while set(self.channels) - self.closed_labels and time.monotonic() < deadline:
            time.sleep(0.01)
        if self.pipeline is not None:
            self.pipeline.set_state(Gst.State.NULL)
        emit("closed")


def main():
    os.environ.setdefault("GST_DEBUG", "0")
    Gst.init(None)
    loop = GLib.MainLoop()
    peer = Peer()
    buffer = bytearray()

    def handle(line):
        try:
            cmd = json.loads(line)
            name = cmd.get("cmd")
            if name == "start":
                peer.start(cmd)
            elif name == "remote_description":
                peer.remote_description(cmd)
            elif name == "remote_candidate":
                peer.remote_candidate(cmd)
            elif name == "send":
                peer.send(cmd)
            elif name == "close_channel":
                peer.channels[cmd["label"]].emit("close")
            elif name == "selected_pair":
                peer.selected_pair()
            elif name == "close":
                peer.close()
                loop.quit()
            else:
                emit("error", message="unknown command %r" % name)
        except Exception as exc:  # the driver reads the failure as an event
            emit("error", message="%s: %s" % (type(exc).__name__, exc))

    def readable(fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            peer.close()
            loop.quit()
            return False
        buffer.extend(chunk)
        while b"\n" in buffer:
            line, _, rest = bytes(buffer).partition(b"\n")
            buffer[:] = rest
            if line.strip():
                handle(line)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, readable)
    emit("ready", implementation="webrtcbin")
    loop.run()


if __name__ == "__main__":
    main()
