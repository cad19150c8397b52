import { describe, expect, it } from 'vitest';
import { linkChoices, savedCarId } from './acEvoLink';
import type * as T from './types';

const SUFFIX = '.carfinalstatewithconsumable';
const G1 = '01234567-89ab-cdef-0123-456789abcdef';
const G2 = 'abcdef01-2222-3333-4444-555555555555';

function livery(carFiles: string[], guid: string): T.LiveryState {
  return {
    car_files: carFiles.map((name) => ({ name })),
    ac_evo_link: { car_guid: guid, linker_matches: true, copies: [] },
  } as unknown as T.LiveryState;
}

const car = (carId: string, guid: string): T.SavedCar => ({ name: `${carId}_${guid}${SUFFIX}`, car_id: carId, guid });

describe('the link box choices', () => {
  it('reads the car id of a saved-car name, letter case of the extension ignored', () => {
    expect(savedCarId(`ks_car_${G1}${SUFFIX}`)).toBe('ks_car');
    expect(savedCarId(`ks_car_${G1}.CarFinalStateWithConsumable`)).toBe('ks_car');
    expect(savedCarId(`_${G1}${SUFFIX}`)).toBeNull();
    expect(savedCarId(`${G1}${SUFFIX}`)).toBeNull();
    expect(savedCarId('decals.png')).toBeNull();
  });

  it('offers the cars of the livery car id, compared with letter case folded, and finds the linked one', () => {
    const cars = [car('ks_car', G1), car('ks_car', G2), car('other', G1), { ...car('ks_car', ''), guid: '' }];
    const c = linkChoices(livery([`KS_CAR_${G2}${SUFFIX}`], G2), cars);
    expect(c.carId).toBe('KS_CAR');
    expect(c.candidates.map((x) => x.name)).toEqual([cars[0].name, cars[1].name]);
    expect(c.linked?.name).toBe(cars[1].name);
  });

  it('falls back to the linked car id, else offers every car with a GUID', () => {
    const cars = [car('ks_car', G1), car('other', G2)];
    expect(linkChoices(livery([], G2), cars).candidates.map((x) => x.car_id)).toEqual(['other']);
    expect(linkChoices(livery([], ''), cars).candidates).toHaveLength(2);
  });
});
