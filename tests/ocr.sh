#!/bin/sh
# The text tesseract reads in a picture, for a Windows test under Wine: Wine starts this Linux
# program for the test but hands back neither its exit status nor its output, so both go to files
# beside OUTBASE, the status last, once the text is whole.
#
#   ocr.sh PICTURE OUTBASE   ->  OUTBASE.txt, OUTBASE.log, then OUTBASE.status (127: no tesseract)
in=$1
out=$2
if command -v tesseract >/dev/null 2>&1; then
    tesseract "$in" "$out" -l rus+eng --psm 6 >"$out.log" 2>&1
    status=$?
else
    echo "tesseract is not installed" >"$out.log"
    status=127
fi
echo "$status" >"$out.status.part"
mv "$out.status.part" "$out.status"
