"""Producer: Demo

A 16-channel sine generator. Each cycle publishes one record: a sequence
number, the monotonic clock in nanoseconds, 16 samples and a label. The
flexzone carries the record rate and the samples' units, written once in
on_init (the host then updates the flexzone checksum).
"""
import math
import time

import quorvane_producer as prod

CHANNELS = 16
RATE_HZ = 100.0  # 1000 / target_period_ms of producer.json

_seq = 0


def on_init(api: prod.ProducerAPI) -> None:
    fz = api.flexzone()
    if fz is not None:
        fz.rate_hz = RATE_HZ
        fz.units = b"volt"
    api.log("info", f"demo producer {api.uid()} publishing on '{api.channel()}'")


def on_produce(out_slot, flexzone, messages, api: prod.ProducerAPI) -> bool:
    global _seq
    for msg in messages:
        if isinstance(msg, dict):  # an event: {"event": "consumer_joined", ...}
            api.log("info", f"event: {msg}")
        else:
            sender, data = msg
            api.log("info", f"message from {sender}: {data!r}")
    if out_slot is None:  # no free slot this cycle: nothing to publish
        return False
    out_slot.seq = _seq
    out_slot.t_ns = time.monotonic_ns()
    t = _seq / RATE_HZ
    for i in range(CHANNELS):
        # channel i: a sine of (i + 1) * 0.5 Hz
        out_slot.samples[i] = math.sin(2.0 * math.pi * (i + 1) * 0.5 * t)
    out_slot.label = b"demo"
    _seq += 1
    return True


def on_stop(api: prod.ProducerAPI) -> None:
    api.log("info", f"demo producer stopped after {_seq} records")
