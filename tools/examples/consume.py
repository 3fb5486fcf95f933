import json, socket, struct, sys

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1] if len(sys.argv) > 1 else "run/driftwire.sock")
stream = sock.makefile("rb")
while header := stream.read(4):  # empty at the end of the stream
    (length,) = struct.unpack("<I", header)  # 4-byte little-endian body length
    event = json.loads(stream.read(length))  # one event's compact JSON
    collection = event.get("commit", {}).get("collection", "-")
    print(event["kind"], event["did"], collection, flush=True)
