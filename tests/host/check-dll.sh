#!/bin/sh
# Checks the DLL's export table (the 23 undecorated names, nothing else) and
# its imports (system DLLs only). Usage: check-dll.sh OBJDUMP DLL
set -e
objdump="$1"
dll="$2"
expected="TQBeep TQClearCard TQClose TQGetCardData1 TQGetCardHead TQGetCardPersonInfo
TQGetCardType TQGetMessage TQGetMessageUtf8 TQGetPassword TQGetPublishOperator TQGetSerial
TQOpen TQReadCard TQReadCardNo TQReadCardPassword TQReadCardType TQSetCardStruct TQSetCardType
TQSetPassword TQSetPublishOperator TQWriteCard TQWriteCardTypeAndPassword"

dump=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
if [ "$exports" != "$want" ]; then
  echo "export table differs"
  echo "  found:    $exports"
  echo "  expected: $want"
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
for name in $imports; do
  case "$name" in
    KERNEL32.dll|msvcrt.dll) ;;
    *) echo "unexpected import: $name"; exit 1 ;;
  esac
done
echo "exports: 23 undecorated names; imports: $imports"
echo "1 passed, 0 failed"
