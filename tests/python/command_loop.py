"""The command loop of the device-node scripts that the two-process tests drive: "ready"
first, then for each line on standard input the command's result as one JSON line and
"ok". SIGTERM ends it."""
import json
import signal
import sys


def serve(commands):
    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    for line in sys.stdin:
        command, *arguments = line.split()
        print(json.dumps(commands[command](*arguments)), flush=True)
        print("ok", flush=True)
