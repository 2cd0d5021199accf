import { PILL } from './texts';

export type PillTone = 'ok' | 'wait' | 'error' | 'muted';
export type PillIcon = 'filled' | 'outline' | 'slashed';

export interface Pill {
  text: string;
  tone: PillTone;
  icon: PillIcon;
}

/** What the connection pill shows for a link status; the seconds are printed as they arrive. */
export function pillFor(status: string, reconnectingSecs: number | null): Pill {
  switch (status) {
    case 'connected':
      return { text: PILL.connected, tone: 'ok', icon: 'filled' };
    case 'scanning':
      return { text: PILL.scanning, tone: 'wait', icon: 'outline' };
    case 'connecting':
      return { text: PILL.connecting, tone: 'wait', icon: 'outline' };
    case 'reconnecting':
      return {
        text: reconnectingSecs !== null && reconnectingSecs !== undefined ? PILL.reconnectingFor(reconnectingSecs) : PILL.reconnecting,
        tone: 'wait',
        icon: 'outline',
      };
    case 'connectionLost':
    case 'disconnected':
      return { text: PILL.disconnected, tone: 'error', icon: 'slashed' };
    default:
      return { text: PILL.notConnected, tone: 'muted', icon: 'outline' };
  }
}
