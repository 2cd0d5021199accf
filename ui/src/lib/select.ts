/** Click handler that selects the whole text of the element clicked, for copying by hand. */
export function selectWhole(e: MouseEvent): void {
  const range = document.createRange();
  range.selectNodeContents(e.currentTarget as Node);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}
