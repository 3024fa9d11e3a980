"""Kills mullwick at random moments while it holds two meeting programs that the user had sent
to the second sink, and checks after each kill that both play there again with no metadata entry
left naming a node that is gone or is a mullwick's. Run by scripts/pipewire-kills.sh inside a
private PipeWire session."""

import json
import random
import subprocess
import sys
import time

from client import start, until

SINK_A, SINK_B = "mullwick-sink-a", "mullwick-sink-b"
PROGRAMS = ("us.zoom.Zoom", "com.google.Chrome")  # the native player's and the PulseAudio one's
PHASES = ("before holding", "during a release", "during a rebuild", "while ducked")


def dump():
    text = subprocess.run(["pw-dump"], capture_output=True, text=True, check=True).stdout
    # Objects that change while it writes can follow the first array: that one is whole.
    return json.JSONDecoder().raw_decode(text)[0]


def props(obj):
    return (obj.get("info") or {}).get("props") or {}


def snapshot():
    objects = dump()
    nodes = {o["id"]: o for o in objects if o.get("type") == "PipeWire:Interface:Node"}
    links = [(o["info"]["output-node-id"], o["info"]["input-node-id"])
             for o in objects if o.get("type") == "PipeWire:Interface:Link" and o.get("info")]
    entries = []
    for o in objects:
        if o.get("type") == "PipeWire:Interface:Metadata" and props(o).get("metadata.name") == "default":
            entries = o.get("metadata") or []
    return nodes, links, entries


def is_mullwicks(node):
    return str(props(node).get("node.link-group", "")).startswith("mullwick-")


def named(nodes, value):
    """The node an entry's value names: by name, serial or id."""
    if isinstance(value, dict):
        value = value.get("name", "")
    value = str(value)
    for node in nodes.values():
        p = props(node)
        if value in (p.get("node.name"), str(p.get("object.serial")), str(node["id"])):
            return node
    return None


def faults(nodes, links, entries):
    """What is wrong now: a program not on sink B alone, an entry naming no node or a mullwick's."""
    found = []
    for app in PROGRAMS:
        streams = [i for i, n in nodes.items() if props(n).get("application.id") == app
                   and props(n).get("media.class") == "Stream/Output/Audio"]
        if not streams:
            found.append(f"{app}: no stream")
        for stream in streams:
            into = {props(nodes[i]).get("node.name") for o, i in links if o == stream and i in nodes}
            if into != {SINK_B}:
                found.append(f"{app} plays into {sorted(map(str, into))}")
    for entry in entries:
        if entry.get("key") not in ("target.object", "target.node"):
            continue
        value = entry.get("value")
        if str(value) == "-1":
            continue
        node = named(nodes, value)
        if node is None or is_mullwicks(node):
            found.append(f"stale {entry.get('key')}={value} on {entry.get('subject')}")
    return found


def set_default(sink):
    subprocess.run(["pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                    json.dumps({"name": sink}), "Spa:String:JSON"], capture_output=True, check=True)


def settled(seconds=8):
    """Waits until nothing is wrong; returns the faults left at the deadline (none: settled)."""
    deadline = time.monotonic() + seconds
    while True:
        found = faults(*snapshot())
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def main():
    binary, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else None)
    # The user sends the PulseAudio one to the second sink, as a volume control does (again if a
    # move made while the stream was still being set up did not hold); the native one asked for
    # it itself.
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        time.sleep(0.5)
        nodes, links, _ = snapshot()
        for i, node in nodes.items():
            if props(node).get("application.id") == PROGRAMS[1] and not any(
                    o == i and props(nodes.get(into, {})).get("node.name") == SINK_B
                    for o, into in links):
                subprocess.run(["pactl", "move-sink-input", str(props(node).get("object.serial")),
                                SINK_B], capture_output=True)
        if not faults(nodes, links, []):
            break
    left = settled(15)
    if left:
        print("the programs were not on the second sink to begin with:", left, file=sys.stderr)
        return 2
    tally = {phase: [0, 0] for phase in PHASES}  # kills, misrouted or stale
    for kill in range(count):
        phase = PHASES[kill % len(PHASES)]
        mullwick = start(binary)
        delay = rng.uniform(0.0, 0.5)
        mullwick.send("hold")
        if phase != "before holding":
            until(mullwick, "holding", 15)
            if phase == "during a release":
                mullwick.send("release")
            elif phase == "during a rebuild":
                set_default(SINK_B)
            else:
                mullwick.send("duck 0.25")
                delay = rng.uniform(0.0, 1.0)
        time.sleep(delay)
        mullwick.kill()
        left = settled()
        set_default(SINK_A)
        tally[phase][0] += 1
        if left:
            tally[phase][1] += 1
            print(f"kill {kill + 1} ({phase}, {delay:.2f} s): {'; '.join(left)}", flush=True)
            settled(15)
    bad = sum(b for _, b in tally.values())
    for phase, (kills, wrong) in tally.items():
        print(f"{phase}: {kills} kills, {wrong} misrouted or stale")
    print(f"random kills: {count}, misrouted or stale: {bad}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
