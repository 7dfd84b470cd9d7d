"""The reader from asyncio: every call blocks its thread (TQOpen about 1.2 s,
a whole-card read 0.14-1.1 s by baud rate, a card write about 2.6 s), so it
runs in a worker thread through asyncio.to_thread. ctypes releases the
interpreter lock during each call, and the event loop keeps serving other
tasks meanwhile: here a ticker that counts how often it ran.

    python3 asyncio_reader.py [PORT]
"""

import asyncio
import sys

from tqcardreader import Reader, TQError


def read_person(reader: Reader):
    # One unit: read and record together in one worker call, so that no other
    # task's call lands between them on the library's one card image.
    reader.read_card()
    return reader.card_type, reader.person_info()


async def ticker(stop: asyncio.Event) -> int:
    ticks = 0
    while not stop.is_set():
        await asyncio.sleep(0.05)
        ticks += 1
    return ticks


async def main(port: str) -> int:
    stop = asyncio.Event()
    ticks = asyncio.create_task(ticker(stop))
    try:
        reader = await asyncio.to_thread(Reader, port)
        try:
            number = await asyncio.to_thread(reader.wait_for_card, 30)
            card_type, info = await asyncio.to_thread(read_person, reader)
        finally:
            await asyncio.to_thread(reader.close)
    except TQError as error:
        print("reader:", error, file=sys.stderr)
        return 1
    finally:
        stop.set()
    print("card number:", number, "type:", card_type)
    print("person:", info.text1 or info.status_text)
    print("ticks while the reader worked:", await ticks)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "5")))
