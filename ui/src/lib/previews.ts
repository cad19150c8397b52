// The garage's picture cache: one request per image ("livery:<folder>" or
// "car:<file name>") for as long as the page is loaded, a failure kept as a
// failure, until the garage's refresh empties it. At most a few requests run at
// once; the others wait their turn, so a garage of hundreds of cars does not
// flood the back end.
import { commands } from './commands';

export const PREVIEWS_AT_ONCE = 4;

type Job = () => Promise<string>;

const cache = new Map<string, Promise<string>>();
const waiting: (() => void)[] = [];
let running = 0;

function next() {
  while (running < PREVIEWS_AT_ONCE && waiting.length) {
    running++;
    waiting.shift()!();
  }
}

function limited(job: Job): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    waiting.push(() => {
      job()
        .then(resolve, reject)
        .finally(() => {
          running--;
          next();
        });
    });
    next();
  });
}

function request(key: string, job: Job): Promise<string> {
  let p = cache.get(key);
  if (!p) {
    p = limited(job);
    // The failure stays in the cache; the card shows its fallback.
    p.catch(() => {});
    cache.set(key, p);
  }
  return p;
}

export const previews = {
  liveryThumbnail: (folder: string) => request(`livery:${folder}`, () => commands.liveryThumbnail(folder)),
  savedCarPreview: (name: string) => request(`car:${name}`, () => commands.savedCarPreview(name)),
  // Forgets every image: the next card asks again.
  clear() {
    cache.clear();
  },
  has: (key: string) => cache.has(key),
};
