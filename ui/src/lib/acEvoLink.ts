// What the AC EVO link box works out from a livery and the user's saved cars.
import type { LiveryState, SavedCar } from './types';

const SAVED_CAR = /^(.*)_[0-9a-f-]{36}\.carfinalstatewithconsumable$/i;

// The car id of a saved-car file name: the part before "_<GUID>.carfinalstatewithconsumable".
export function savedCarId(name: string): string | null {
  const m = SAVED_CAR.exec(name);
  return m && m[1] ? m[1] : null;
}

export interface LinkChoices {
  carId: string | null; // the livery's car id, when known
  linked: SavedCar | undefined; // the saved car whose GUID is the livery's
  candidates: SavedCar[]; // the saved cars the menu offers
}

export function linkChoices(l: LiveryState, savedCars: SavedCar[]): LinkChoices {
  const guid = l.ac_evo_link?.car_guid ?? '';
  const linked = guid ? savedCars.find((c) => c.guid === guid) : undefined;
  let carId: string | null = null;
  for (const f of l.car_files ?? []) {
    carId = savedCarId(f.name);
    if (carId) break;
  }
  if (!carId && linked?.car_id) carId = linked.car_id;
  // Car ids compare with letter case folded, as the back end's link does.
  const wanted = carId?.toLowerCase();
  const candidates = savedCars.filter((c) => !!c.guid && (!wanted || c.car_id?.toLowerCase() === wanted));
  return { carId, linked, candidates };
}

// How a saved car reads in the menu: its car title (else its car id) and its GUID.
export function candidateLabel(c: SavedCar): string {
  const car = c.car as { title?: string } | null | undefined;
  return `${car?.title || c.car_id} · ${c.guid}`;
}

// The warning that the GUID is the one of a saved car shipped with the livery.
export function guidInCarFiles(l: LiveryState, guid: string): boolean {
  return !!guid && (l.car_files ?? []).some((f) => f.name.toLowerCase().includes(guid));
}
