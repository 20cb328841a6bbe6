#!/usr/bin/python3
"""Sends one read to a basecall server and prints the called read.
usage: minimal.py ADDRESS      (tcp://HOST:PORT, HOST:PORT or ipc://PATH)"""
import sys

import numpy as np
import strandpy

if len(sys.argv) != 2:
    sys.exit("usage: minimal.py ADDRESS")
Strandlink = strandpy.Strandlink
client = Strandlink(sys.argv[1], "signal_model_hac")
client.set_params({"reconnect_timeout": 10})  # seconds to keep trying
result = client.connect()
if result != Strandlink.success:
    sys.exit(f"cannot connect: {result.name} {client.get_error_message()}")
read = {
    "read_tag": 1,
    "read_id": "read-1",
    "raw_data": np.full(8000, 450, dtype=np.int16),
    "daq_offset": 4.0,
    "daq_scaling": 0.2,
    "sampling_rate": 4000.0,
    "start_time": 0,
}
passed = client.pass_read(read, 1000)
finished = client.finish(60)  # waits until the read is back
called = client.get_completed_reads()  # one inner list per read tag
client.disconnect()  # no_connection after finish closed the connection; success after an error
for group in called:
    for r in group:
        print(f"{r['metadata']['read_id']}: {len(r['datasets']['sequence'])} bases")
print(f"pass_read: {passed.name}, finish: {finished.name}")
sys.exit(0 if passed == Strandlink.read_accepted and finished == Strandlink.success else 1)
