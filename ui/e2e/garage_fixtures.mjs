// Real garage files for the browser suites: ACC car files, and an AC EVO game
// folder with a profile's saved cars (protocol-buffer messages), the GUID map,
// garage previews (texture pairs), livery folders with thumbnails, and logs.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { png } from './fixtures.mjs';

// ---- a small protocol-buffer writer ----

function varint(value) {
  let v = BigInt(value);
  const out = [];
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
}

export class Pb {
  parts = [];
  #key(number, type) {
    this.parts.push(varint((BigInt(number) << 3n) | BigInt(type)));
  }
  varint(number, v) {
    this.#key(number, 0);
    this.parts.push(varint(v));
    return this;
  }
  bytes(number, data) {
    const b = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
    this.#key(number, 2);
    this.parts.push(varint(b.length), b);
    return this;
  }
  msg(number, inner) {
    return this.bytes(number, inner.buffer());
  }
  float32(number, f) {
    this.#key(number, 5);
    const b = Buffer.alloc(4);
    b.writeFloatLE(f);
    this.parts.push(b);
    return this;
  }
  buffer() {
    return Buffer.concat(this.parts);
  }
}

// The GUID map's key of a saved car: FNV-1a (64 bit) of its name without the extension.
const SUFFIX = '.carfinalstatewithconsumable';
export function savedCarHash(name) {
  const base = name.endsWith(SUFFIX) ? name.slice(0, -SUFFIX.length) : name;
  let h = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(base, 'utf8')) {
    h ^= BigInt(byte);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h;
}

function guidHalves(guid) {
  const hex = guid.replace(/-/g, '');
  return [BigInt(`0x${hex.slice(0, 16)}`), BigInt(`0x${hex.slice(16)}`)];
}

export function guidMap(entries) {
  const map = new Pb();
  for (const { name, gameId } of entries) {
    const [high, low] = guidHalves(gameId);
    map.msg(1, new Pb().varint(1, savedCarHash(name)).msg(2, new Pb().varint(1, high).varint(2, low)));
  }
  return map.buffer();
}

// A saved car with its visual id and the layers of its "EXT SKIN" material
// (colours as red, green, blue from 0 to 1).
export function savedCar(visualId, layers = []) {
  const material = new Pb().bytes(1, 'EXT SKIN');
  const paint = new Pb();
  // Up to three layers, as the fields 2, 3 and 4.
  layers.forEach(([r, g, b], i) => paint.msg(2 + i, new Pb().msg(1, new Pb().float32(1, r).float32(2, g).float32(3, b))));
  if (layers.length) material.msg(2, paint);
  const visual = new Pb().bytes(100, visualId).msg(3, material);
  return new Pb().varint(1, 7).msg(2, new Pb().msg(10, visual)).buffer();
}

// A garage preview: the header (uncompressed RGBA) and its data file.
export function texturePair(width = 64, height = 64) {
  const header = new Pb().varint(1, width).varint(2, height).varint(3, 1).varint(4, 3).varint(6, 1).buffer();
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set([40, 90, (i % width) * 3, 255], i * 4);
  return { header, data };
}

export function write(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}

export const savedCarName = (carId, guid) => `${carId}_${guid}${SUFFIX}`;

// The AC EVO game folder's parts.
export function acEvoFolders(root) {
  return {
    root,
    saved: join(root, 'ProfileData', 'me', 'OpenData', 'SavedCars'),
    liveries: join(root, 'ExternalLiveries'),
    thumbnails: join(root, 'SavedCars', 'Thumbnails'),
    logs: join(root, 'Logs'),
    map: join(root, 'guid_map.carhashguid'),
  };
}

export { png };
