#!/usr/bin/env python3
"""A home router that answers port-mapping requests with rubbish, for the port-mapping test.

Usage: fake_gateway.py GATEWAY_IP. NAT-PMP on GATEWAY_IP:5351 answers in turn with a short
packet, a wrong version, and a public address in a private range; SSDP searches get a reply
whose description and SOAP answers are broken or name a private external address. Runs until
killed; every exchange is bounded by the socket time-outs."""
import http.server
import socket
import struct
import sys
import threading

gateway = sys.argv[1]

RUBBISH = [b"\x00", b"\x07\x80\x00\x00garbage", struct.pack("!BBHI4s", 0, 128, 0, 1, socket.inet_aton("10.1.2.3"))]


def natpmp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((gateway, 5351))
    n = 0
    while True:
        data, peer = s.recvfrom(64)
        s.sendto(RUBBISH[n % len(RUBBISH)], peer)
        n += 1


class Desc(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(b"<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:"
                    b"InternetGatewayDevice:1</deviceType><serviceList><service><serviceType>"
                    b"urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl"
                    b"</controlURL><eventSubURL>/ev</eventSubURL><SCPDURL>/\x00\xff<<<")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(b"<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>"
                    b"10.9.9.9</NewExternalIPAddress></u:GetExternalIPAddressResponse>&&&<")


def ssdp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton(gateway))
    while True:
        data, peer = s.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        for st in (b"urn:schemas-upnp-org:device:InternetGatewayDevice:1", b"\xff\xfe garbage"):
            s.sendto(b"HTTP/1.1 200 OK\r\nST: " + st + b"\r\nLOCATION: http://" + gateway.encode() +
                     b":" + str(port).encode() + b"/d.xml\r\nUSN: uuid:x\r\n\r\n", peer)
        s.sendto(b"HTTP/1.1 200 OK\r\nLOCATION: \r\n\r\n\x00\x01", peer)


server = http.server.ThreadingHTTPServer((gateway, 0), Desc)
threading.Thread(target=natpmp, daemon=True).start()
threading.Thread(target=ssdp, args=(server.server_address[1],), daemon=True).start()
print("ready", flush=True)
server.serve_forever()
