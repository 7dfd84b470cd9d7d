"""Reads the card on COM port N (default 5) and prints what it holds.

    python3 read_card.py [PORT]
"""

import sys

from tqcardreader import Reader, RecordError, TQError


def main() -> int:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    try:
        with Reader(port) as reader:
            print("card number:", reader.card_number())
            reader.read_card()
            print("serial:", hex(reader.serial), "type:", reader.card_type)
            try:
                info = reader.person_info()
                print("person:", info.texts, info.value1, info.value2, info.number,
                      info.status_text or "")
            except RecordError as error:
                print("person record refused:", error.message)
    except TQError as error:
        print("reader:", error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
