"""A counter's loop: wait for a card, read it, count the visit in its person
record, write it, and wait until the card is taken off before the next one.

    python3 counter_loop.py [PORT] [--cards N] [--timeout S]

PORT is a COM number, COM5, or a device path (default 5). With --cards the
loop ends after N cards; --timeout bounds each wait (default: none).
"""

import argparse
import sys

from tqcardreader import CardStruct, Reader, Status, TQError, WaitTimeout

# A card without a person record gets one of this type (encrypted person form).
NEW_CARD_TYPE = 2
# Failures of the reader or the line rather than of one card: they end the loop.
LINK_FAILURES = (Status.NO_CONTEXT, Status.PORT_CONFLICT, Status.READER_ERROR)


def serve(reader: Reader, timeout) -> None:
    """One card from placing to taking off."""
    number = reader.wait_for_card(timeout=timeout)
    reader.read_card()
    info = reader.person_info()
    keep = dict(password=reader.password, publish_operator=reader.publish_operator)
    if info.status_text:  # no person record yet ("无效卡" on a fresh card): start one
        record = CardStruct(card_type=NEW_CARD_TYPE, text1="visitor", number=1, **keep)
    else:
        record = CardStruct.from_person_info(info, card_type=reader.card_type, **keep)
        record.number += 1
    reader.set_card_struct(record)  # writes the card; the image is emptied
    print(f"card {number}: visit {record.number}, take the card off", flush=True)
    reader.wait_for_removal(timeout=timeout)
    print(f"card {number}: taken off", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", nargs="?", default="5")
    parser.add_argument("--cards", type=int, default=0, help="stop after N cards (0: never)")
    parser.add_argument("--timeout", type=float, default=None, help="seconds per wait")
    args = parser.parse_args()
    served = 0
    try:
        with Reader(args.port) as reader:
            while args.cards == 0 or served < args.cards:
                print("waiting for a card", flush=True)
                try:
                    serve(reader, args.timeout)
                except WaitTimeout as waited:
                    print(waited, file=sys.stderr)
                    return 2
                except TQError as error:  # this card failed (taken off too early, refused)
                    if error.status in LINK_FAILURES:
                        raise
                    print("card not served:", error, file=sys.stderr, flush=True)
                    reader.wait_for_removal(timeout=args.timeout)
                    continue
                served += 1
    except TQError as error:
        print("reader:", error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
