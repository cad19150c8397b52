import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

// A small RGBA PNG with diagonal stripes: a texture the DDS encoder can read.
export function png(width = 64, height = 64) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) {
      const on = ((x + y) >> 3) % 2;
      row.set(on ? [200, 30, 40, 255] : [250, 250, 250, 255], 1 + x * 4);
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (kind, data) => {
    const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A small account of the fake service: two ACC collections sharing a livery,
// each livery with one texture whose download takes a while (the last one long).

// A file of a livery as the service lists it, served from files/<folder>/<name>.
export function serviceFile(folder, name, role = 'texture') {
  return {
    id: name,
    name,
    url: `{base_url}/files/${folder}/${name}`,
    filename: name,
    lastChange: '2025-01-10T12:00:00Z',
    role,
    path: name,
  };
}

export function serviceLivery(id, folder, title, car) {
  return {
    id,
    uuid: `l${id}`,
    folder_name: folder,
    title,
    game: 'acc',
    author: { name: 'Painter', url: '' },
    car,
    files: [serviceFile(folder, 'decals.png')],
  };
}

export const LIVERIES = [{ ...serviceLivery(1001, 'cup_red', 'Cup Red', 'Ferrari 296 GT3'), car_files: [serviceFile('cup_red', 'cup_red.json', 'car')] }, serviceLivery(1002, 'cup_blue', 'Cup Blue', 'Porsche 992 GT3 R'), serviceLivery(1003, 'cup_green', 'Cup Green', 'BMW M4 GT3')];

export const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann Driver', autoFollowCollections: 'auto-follow-community' },
  collections: {
    acc: [
      { id: 11, uuid: 'c11', title: 'GT3 Cup', url: 'https://example.org/c/11', community: { id: 1, title: 'Club' }, author: { name: 'Painter' }, description: '<p>Our cup.</p>', liveries: LIVERIES.slice(0, 2) },
      { id: 12, uuid: 'c12', title: 'Endurance', url: 'https://example.org/c/12', author: { name: 'Painter' }, liveries: LIVERIES.slice(1) },
    ],
  },
  files: {
    ...Object.fromEntries(LIVERIES.map((l) => [`/files/${l.folder_name}/decals.png`, { file: `${l.folder_name}.png` }])),
    '/files/cup_red/cup_red.json': { text: '{"raceNumber": 7, "customSkinName": "cup_red"}' },
  },
  // Each download takes a while, so a run can be watched and canceled.
  faults: Object.fromEntries(LIVERIES.map((l, i) => [`/files/${l.folder_name}/decals.png`, { delay_ms: [500, 1500, 6000][i] }])),
};


// settings.ini of a key that the fake accepts and ACC folders in the working folder.
export function accountSettings(dir) {
  return [
    'api-key=test-api-key',
    'sync-on-start=false',
    'generate-dds=false',
    'dds-only=false',
    'acc-enabled=true',
    `acc-documents-folder=${join(dir, 'docs')}`,
    `livery-folder=${join(dir, 'liveries')}`,
    `acc-cars-folder=${join(dir, 'cars')}`,
    'file-backup=folder',
    `backup-folder=${join(dir, 'backups')}`,
    'ac-evo-enabled=false',
    '',
  ].join('\n');
}

// The texture files the fixtures name, to be written beside them.
export const SERVICE_FILES = Object.fromEntries(LIVERIES.map((l) => [`${l.folder_name}.png`, png()]));
