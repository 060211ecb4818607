// The repair tests' lattice: 24 × 24 stones at a 4 mm pitch over a 100 mm square, with the stones at
// (30, 30), (50, 50) and (70, 70) left out, so a repair has exactly three holes to fill.
export function threeHoleLattice() {
  const stones = [];
  for (let row = 0; row < 24; row++) {
    for (let column = 0; column < 24; column++) {
      const x = 2 + 4 * column;
      const y = 2 + 4 * row;
      if ((x === 30 && y === 30) || (x === 50 && y === 50) || (x === 70 && y === 70)) continue;
      stones.push({ x, y, color: 0 });
    }
  }
  return stones;
}
