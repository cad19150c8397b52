import { join } from 'node:path';

// A small account of the fake service: two ACC collections sharing a livery,
// each livery with one texture whose download takes a while (the last one long).

export function serviceLivery(id, folder, title, car) {
  const name = 'decals.png';
  return {
    id,
    uuid: `l${id}`,
    folder_name: folder,
    title,
    game: 'acc',
    author: { name: 'Painter', url: '' },
    car: { id: 100 + id, title: car, game_id: `car_${id}`, game: 'acc' },
    files: [
      {
        id: name,
        name,
        url: `{base_url}/files/${folder}/${name}`,
        filename: name,
        lastChange: '2025-01-10T12:00:00Z',
        role: 'texture',
        path: name,
      },
    ],
  };
}

export const LIVERIES = [serviceLivery(1001, 'cup_red', 'Cup Red', 'Ferrari 296 GT3'), serviceLivery(1002, 'cup_blue', 'Cup Blue', 'Porsche 992 GT3 R'), serviceLivery(1003, 'cup_green', 'Cup Green', 'BMW M4 GT3')];

export const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann Driver', autoFollowCollections: 'auto-follow-community' },
  collections: {
    acc: [
      { id: 11, uuid: 'c11', title: 'GT3 Cup', url: 'https://example.org/c/11', community: { id: 1, title: 'Club' }, author: { name: 'Painter' }, description: '<p>Our cup.</p>', liveries: LIVERIES.slice(0, 2) },
      { id: 12, uuid: 'c12', title: 'Endurance', url: 'https://example.org/c/12', author: { name: 'Painter' }, liveries: LIVERIES.slice(1) },
    ],
  },
  files: Object.fromEntries(LIVERIES.map((l) => [`/files/${l.folder_name}/decals.png`, { text: `png of ${l.title}` }])),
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
    'ac-evo-enabled=false',
    '',
  ].join('\n');
}
