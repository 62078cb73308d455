/** Compact figure: as is below 1,000; K below 1,000,000 (one decimal below 10,000); else M. */
export function compactNumber(value: number): string {
  const n = Number.isFinite(value) ? value : 0;
  const abs = Math.abs(n);
  if (abs < 1000) return String(Math.round(n));
  if (abs < 1_000_000) {
    const k = n / 1000;
    return abs < 10_000 ? `${k.toFixed(1)}K` : `${Math.round(k)}K`;
  }
  return `${(n / 1_000_000).toFixed(1)}M`;
}

export function exactNumber(value: number, locale = 'en-US'): string {
  return (Number.isFinite(value) ? value : 0).toLocaleString(locale);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Size in steps of 1,024; one decimal below 100, none from 100 on; invalid or zero is "0 B". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value < 100 ? value.toFixed(1) : Math.round(value).toString()} ${UNITS[unit]}`;
}
