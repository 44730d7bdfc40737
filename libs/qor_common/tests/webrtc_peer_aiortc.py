#!/usr/bin/python3
"""A WebRTC data-channel peer on aiortc, driven by JSON lines (the same commands as webrtc_peer_gst.py).

Commands on stdin, one JSON object per line:
  {"cmd":"start","role":"offerer"|"answerer","ice_servers":[{"urls":[...],"username":"","credential":""}],
   "relay_only":false,"channels":[{"label":"a","ordered":true,"max_retransmits":null}],
   "tamper_fingerprint":false}
      offerer: opens the channels and hands out its offer; answerer: waits for the remote offer.
      tamper_fingerprint alters the fingerprint of the description handed out (not the one in use).
  {"cmd":"remote_description","type":"offer"|"answer","sdp":"..."}
  {"cmd":"remote_candidate","candidate":"candidate:...","sdp_mid":"0","sdp_mline_index":0}
      an empty candidate means end of candidates
  {"cmd":"send","label":"a","data":"<base64>","binary":true}
  {"cmd":"close_channel","label":"a"}
  {"cmd":"selected_pair"}
  {"cmd":"close"}       closes every channel and the connection, then exits
Events on stdout: ready, local_description {type, sdp}, local_candidate {candidate, sdp_mid,
sdp_mline_index}, gathering_complete, channel_open {label, ordered, max_retransmits, id},
channel_close {label}, message {label, data, binary}, connection_state {state}, ice_state {state},
selected_pair {local_type, remote_type, local_address, remote_address}, error {message}, closed.

Host candidates use 127.0.0.1 only (aioice leaves loopback out by itself).
"""
import asyncio
import base64
import json
import logging
import os
import sys

import aioice.ice
import aiortc.rtcicetransport
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from webrtc_peer_common import emit, tamper  # noqa: E402

if os.environ.get("PEER_DEBUG"):
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

RELAY_ONLY = False
_connection_kwargs = aiortc.rtcicetransport.connection_kwargs


def connection_kwargs(servers):
    kwargs = _connection_kwargs(servers)
    if RELAY_ONLY:
        kwargs["transport_policy"] = aioice.ice.TransportPolicy.RELAY
    return kwargs


aiortc.rtcicetransport.connection_kwargs = connection_kwargs

# aioice 0.8 keeps checking from its host sockets under the relay policy (it only leaves their
# candidates out of the description), so relay-only would not be: close them once gathered.
_gather_candidates = aioice.ice.Connection.gather_candidates


class _Discard:
    def data_received(self, data, component):
        pass


async def gather_candidates(self):
    await _gather_candidates(self)
    if self._transport_policy == aioice.ice.TransportPolicy.RELAY:
        for protocol in [p for p in self._protocols if p.local_candidate.type != "relay"]:
            self._protocols.remove(protocol)
            protocol.receiver = _Discard()  # its end is not the connection's end
            protocol.transport.close()


aioice.ice.Connection.gather_candidates = gather_candidates


class Peer:
    def __init__(self):
        self.pc = None
        self.channels = {}
        self.tamper = False
        self.role = None

    def watch_channel(self, channel):
        self.channels[channel.label] = channel

        def opened():
            emit("channel_open", label=channel.label, ordered=channel.ordered,
                 max_retransmits=channel.maxRetransmits, id=channel.id)

        @channel.on("close")
        def closed():
            emit("channel_close", label=channel.label)

        @channel.on("message")
        def message(data):
            binary = isinstance(data, (bytes, bytearray))
            raw = bytes(data) if binary else data.encode()
            emit("message", label=channel.label, data=base64.b64encode(raw).decode(), binary=binary)

        if channel.readyState == "open":
            opened()
        else:
            channel.on("open", opened)

    async def hand_out(self, description):
        sdp = description.sdp
        if self.tamper:
            sdp = tamper(sdp)
        emit("local_description", type=description.type, sdp=sdp)
        mid = self.pc.sctp.mid if self.pc.sctp else "0"
        for line in sdp.splitlines():
            if line.startswith("a=candidate:"):
                emit("local_candidate", candidate=line[2:], sdp_mid=mid, sdp_mline_index=0)
        emit("gathering_complete")

    async def start(self, cmd):
        global RELAY_ONLY
        RELAY_ONLY = bool(cmd.get("relay_only", False))
        self.tamper = bool(cmd.get("tamper_fingerprint", False))
        self.role = cmd.get("role", "offerer")
        servers = [RTCIceServer(urls=s["urls"], username=s.get("username") or None,
                                credential=s.get("credential") or None) for s in cmd.get("ice_servers", [])]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

        @self.pc.on("connectionstatechange")
        async def state():
            emit("connection_state", state=self.pc.connectionState)

        @self.pc.on("iceconnectionstatechange")
        async def ice_state():
            emit("ice_state", state=self.pc.iceConnectionState)

        @self.pc.on("datachannel")
        def datachannel(channel):
            self.watch_channel(channel)

        if self.role == "offerer":
            channels = cmd.get("channels") or [{"label": "data"}]
            for c in channels:
                channel = self.pc.createDataChannel(c["label"], ordered=c.get("ordered", True),
                                                    maxRetransmits=c.get("max_retransmits"))
                self.watch_channel(channel)
            await self.pc.setLocalDescription(await self.pc.createOffer())
            await self.hand_out(self.pc.localDescription)

    async def remote_description(self, cmd):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type=cmd["type"]))
        if cmd["type"] == "offer":
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.hand_out(self.pc.localDescription)

    async def remote_candidate(self, cmd):
        text = cmd.get("candidate") or ""
        if text.startswith("a="):
            text = text[2:]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        if not text:
            if self.pc.sctp is not None:
                await self.pc.sctp.transport.transport.addRemoteCandidate(None)
            return
        candidate = candidate_from_sdp(text)
        # A data-only session has one section: the candidate is for it whatever mid the far side names.
        candidate.sdpMid = self.pc.sctp.mid if self.pc.sctp is not None else cmd.get("sdp_mid", "0")
        candidate.sdpMLineIndex = 0
        await self.pc.addIceCandidate(candidate)

    def send(self, cmd):
        data = base64.b64decode(cmd.get("data", ""))
        channel = self.channels[cmd["label"]]
        channel.send(data if cmd.get("binary", True) else data.decode())

    def selected_pair(self):
        pair = None
        if self.pc.sctp is not None:
            connection = self.pc.sctp.transport.transport._connection
            pair = connection._nominated.get(1)
        if pair is None:
            emit("selected_pair", local_type=None, remote_type=None, local_address=None, remote_address=None)
            return
        local, remote = pair.local_candidate, pair.remote_candidate
        emit("selected_pair", local_type=local.type, remote_type=remote.type,
             local_address="%s:%d" % (local.host, local.port), remote_address="%s:%d" % (remote.host, remote.port))

    async def close(self):
        for channel in list(self.channels.values()):
            channel.close()
        if self.pc is not None:
            await self.pc.close()
        emit("closed")


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 22)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Peer()
    emit("ready", implementation="aiortc")
    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        try:
            cmd = json.loads(line)
            name = cmd.get("cmd")
            if name == "start":
                await peer.start(cmd)
            elif name == "remote_description":
                await peer.remote_description(cmd)
            elif name == "remote_candidate":
                await peer.remote_candidate(cmd)
            elif name == "send":
                peer.send(cmd)
            elif name == "close_channel":
                peer.channels[cmd["label"]].close()
            elif name == "selected_pair":
                peer.selected_pair()
            elif name == "close":
                await peer.close()
                break
            else:
                emit("error", message="unknown command %r" % name)
        except Exception as exc:  # the driver reads the failure as an event
            emit("error", message="%s: %s" % (type(exc).__name__, exc))
    if peer.pc is not None:
        await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
