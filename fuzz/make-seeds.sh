#!/usr/bin/env bash
# Writes the seed images of the image fuzz target into the folder $1: small
# files of every kind the printers take, in the depths and layouts they meet.
set -euo pipefail
out=${1:?seed folder}
mkdir -p "$out"
cd "$out"
convert -size 16x8 xc:red -fill blue -draw "point 1,1" PNG24:rgb.png
convert -size 9x7 xc:none -fill black -draw "point 2,2" PNG32:alpha.png
convert -size 8x8 xc:gray40 -depth 8 -define png:color-type=0 grey.png
convert -size 8x8 xc:white -fill black -draw "point 3,3" -type Bilevel mono.png
convert -size 8x8 gradient: -depth 16 deep.png
convert -size 12x10 plasma: -seed 1 -quality 80 photo.jpg
convert -size 12x10 xc:green -interlace Plane progressive.jpg
convert -size 8x6 xc:yellow -type TrueColor BMP3:rgb.bmp
convert -size 8x6 xc:black -type Palette BMP3:palette.bmp
convert -size 8x6 xc:red xc:blue -loop 0 anim.gif
convert -units PixelsPerInch -density 100 -size 10x6 xc:red \( -size 6x10 xc:blue \) multi.tif
convert -size 10x6 xc:white -fill black -draw "point 1,1" -type Bilevel -compress Group4 fax.tif
convert -size 8x8 gradient: -depth 16 -compress LZW deep.tif
convert -size 8x8 xc:gray -compress JPEG jpeg.tif
