// Draws public/favicon.png: a rounded indigo tile with a white database
// glyph, anti-aliased by 4×4 supersampling. Run with `node tools/make-favicon.mjs`.
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const SIZE = 64
const SS = 4
const brand = [79, 70, 229]

function insideRoundedRect(x, y, r) {
  const cx = Math.min(Math.max(x, r), SIZE - r)
  const cy = Math.min(Math.max(y, r), SIZE - r)
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
}

function insideEllipse(x, y, cx, cy, rx, ry) {
  return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1
}

// White cylinder with two darker bands, like a stack of disks.
function glyph(x, y) {
  const left = 17
  const right = 47
  const rx = (right - left) / 2
  const cx = 32
  const ry = 6
  const top = 18
  const bottom = 46
  if (insideEllipse(x, y, cx, top, rx, ry)) return insideEllipse(x, y, cx, top, rx - 3, ry - 2.2) ? 'hole' : 'white'
  const inBody = x >= left && x <= right && y >= top && y <= bottom
  if (inBody || insideEllipse(x, y, cx, bottom, rx, ry)) {
    for (const band of [28, 37]) {
      const inBand = insideEllipse(x, y, cx, band, rx, ry) && !insideEllipse(x, y - 2.4, cx, band, rx, ry)
      if (inBand && x > left + 0.5 && x < right - 0.5) return 'band'
    }
    return 'white'
  }
  return null
}

const pixels = Buffer.alloc(SIZE * SIZE * 4)
for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    let r = 0
    let g = 0
    let b = 0
    let a = 0
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const x = px + (sx + 0.5) / SS
        const y = py + (sy + 0.5) / SS
        if (!insideRoundedRect(x, y, 14)) continue
        const part = glyph(x, y)
        const colour =
          part === 'white'
            ? [255, 255, 255]
            : part === 'band'
              ? [199, 210, 254]
              : part === 'hole'
                ? [224, 231, 255]
                : brand
        r += colour[0]
        g += colour[1]
        b += colour[2]
        a += 1
      }
    }
    const i = (py * SIZE + px) * 4
    const n = SS * SS
    pixels[i] = a ? Math.round(r / a) : 0
    pixels[i + 1] = a ? Math.round(g / a) : 0
    pixels[i + 2] = a ? Math.round(b / a) : 0
    pixels[i + 3] = Math.round((a / n) * 255)
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

const header = Buffer.alloc(13)
header.writeUInt32BE(SIZE, 0)
header.writeUInt32BE(SIZE, 4)
header[8] = 8 // bit depth
header[9] = 6 // RGBA
const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1))
for (let y = 0; y < SIZE; y++) pixels.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4)

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])
writeFileSync(new URL('../public/favicon.png', import.meta.url), png)
