"""A link with a fixed delay, for kernels without netem: copies Ethernet frames between two
interfaces through AF_PACKET sockets, holding each frame for the delay of its direction.

    python3 delay_forwarder.py IF_A IF_B DELAY_A_TO_B_MS DELAY_B_TO_A_MS

Run it inside the namespace that holds both interfaces; it runs until killed. Prints "ready"
once both sockets are bound."""

import heapq
import select
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def open_packet_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.setblocking(False)
    return s


def main():
    if_a, if_b, delay_ab, delay_ba = sys.argv[1], sys.argv[2], float(sys.argv[3]) / 1000, float(sys.argv[4]) / 1000
    a, b = open_packet_socket(if_a), open_packet_socket(if_b)
    route = {a: (b, delay_ab), b: (a, delay_ba)}
    pending = []  # (due, sequence, out socket, frame)
    sequence = 0
    print("ready", flush=True)
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else 1.0
        ready, _, _ = select.select([a, b], [], [], timeout)
        now = time.monotonic()
        for s in ready:
            while True:
                try:
                    frame, address = s.recvfrom(65536)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:
                    continue  # our own copy of a frame sent on this interface
                out, delay = route[s]
                sequence += 1
                heapq.heappush(pending, (now + delay, sequence, out, frame))
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, out, frame = heapq.heappop(pending)
            try:
                out.send(frame)
            except OSError:
                pass


if __name__ == "__main__":
    main()
