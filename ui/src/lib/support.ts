/** A mail link to `address` with `subject` encoded as a URI component. */
export function mailLink(address: string, subject: string): string {
  return `mailto:${address}?subject=${encodeURIComponent(subject)}`;
}
