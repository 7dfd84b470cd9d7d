#!/bin/sh
# Checks the DLL's machine type (a 32-bit PE for x86, PE32+ for x64), its
# export table (the 23 undecorated names, nothing else) and its imports
# (system DLLs only). Usage: check-dll.sh OBJDUMP DLL x86|x64
set -e
objdump="$1"
dll="$2"
arch="$3"
case "$arch" in
  x86) want_format=pei-i386 want_magic="010b (PE32)" ;;
  x64) want_format=pei-x86-64 want_magic="020b (PE32+)" ;;
  *) echo "usage: check-dll.sh OBJDUMP DLL x86|x64" >&2; exit 2 ;;
esac
expected="TQBeep TQClearCard TQClose TQGetCardData1 TQGetCardHead TQGetCardPersonInfo
TQGetCardType TQGetMessage TQGetMessageUtf8 TQGetPassword TQGetPublishOperator TQGetSerial
TQOpen TQReadCard TQReadCardNo TQReadCardPassword TQReadCardType TQSetCardStruct TQSetCardType
TQSetPassword TQSetPublishOperator TQWriteCard TQWriteCardTypeAndPassword"

dump=$("$objdump" -p "$dll")
format=$(printf '%s\n' "$dump" | sed -n 's/.*file format //p' | head -n 1)
magic=$(printf '%s\n' "$dump" | sed -n 's/^Magic\s*//p' | head -n 1 | tr -s ' \t' ' ')
if [ "$format" != "$want_format" ] || [ "$magic" != "$want_magic" ]; then
  echo "not an $arch DLL: file format '$format', magic '$magic' (expected $want_format, $want_magic)"
  exit 1
fi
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
echo "$format ($magic); exports: 23 undecorated names; imports: $imports"
echo "1 passed, 0 failed"
