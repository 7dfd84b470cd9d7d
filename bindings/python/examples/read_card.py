"""Reads the card on a port (default COM5) and prints what it holds.

    python3 read_card.py [PORT]      # 5, COM5, or a device path such as /dev/ttyUSB0
"""

import sys

from tqcardreader import Reader, RecordError, TQError


def main() -> int:
    port = sys.argv[1] if len(sys.argv) > 1 else 5  # Reader takes a number, COMn or a path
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
