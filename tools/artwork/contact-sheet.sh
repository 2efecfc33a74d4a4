#!/bin/sh
# Renders the artwork and puts every image on one contact sheet, to look at
# the whole family at once (needs ImageMagick's montage).
#   tools/artwork/contact-sheet.sh [BUILD_DIR] [OUTPUT.png]
set -e
BUILD_DIR=${1:-build}
OUT=${2:-$BUILD_DIR/artwork-sheet.png}
cmake --build "$BUILD_DIR" --target mirelto_artwork
cd "$BUILD_DIR/resources/png"
# Buttons first (small), then the pictures, on a mid grey so that the window
# grey 35 of the button corners shows.
montage -background '#5a5a5a' -fill white -pointsize 10 -label '%t' -geometry '170x90>+6+6' -tile 7x \
    $(ls *.png | grep -v -E '^(BACKIMAGE|WIZIMGINTRO|FOCUS|LOGOIMAGE|BTNSAVE)') /tmp/mirelto-sheet-buttons.$$.png
montage -background '#1a1a1a' -fill white -pointsize 10 -label '%t' -geometry +6+6 -tile 4x \
    WIZIMGINTRO.png FOCUSINTERN.png FOCUSMIDDLE.png FOCUSEXTERN.png /tmp/mirelto-sheet-pictures.$$.png
montage -background '#5a5a5a' -fill white -pointsize 10 -label '%t' -geometry +6+6 -tile 1x \
    LOGOIMAGE.png BTNSAVE.png BTNSAVEHI.png /tmp/mirelto-sheet-wide.$$.png
cd - >/dev/null
convert -background '#5a5a5a' /tmp/mirelto-sheet-buttons.$$.png /tmp/mirelto-sheet-wide.$$.png \
    /tmp/mirelto-sheet-pictures.$$.png "$BUILD_DIR/resources/png/BACKIMAGE.png" -append "$OUT"
rm -f /tmp/mirelto-sheet-*.$$.png
echo "$OUT"
