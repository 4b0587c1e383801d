// The active workspace preset and its vocabulary, for every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { api } from '../lib/api';
import { labelsForPreset, resolvePreset, type PresetId, type WorkspaceLabels } from '../lib/workspace';

interface WorkspaceValue {
  preset: PresetId;
  labels: WorkspaceLabels;
  // True once the first settings read has settled (answered or failed).
  loaded: boolean;
  refreshWorkspace: () => Promise<void>;
}

const WorkspaceContext = createContext<WorkspaceValue | null>(null);

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [preset, setPreset] = useState<PresetId>('wedding');
  const [loaded, setLoaded] = useState(false);
  const refreshWorkspace = useCallback(async () => {
    try {
      const s = await api.getSettings();
      setPreset(resolvePreset(s.workspace_preset));
    } catch (e) {
      console.error('Çalışma alanı okunamadı', e);
    } finally {
      setLoaded(true);
    }
  }, []);
  useEffect(() => {
    void refreshWorkspace();
  }, [refreshWorkspace]);
  const labels = useMemo(() => labelsForPreset(preset), [preset]);
  const value = useMemo(() => ({ preset, labels, loaded, refreshWorkspace }), [preset, labels, loaded, refreshWorkspace]);
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  const v = useContext(WorkspaceContext);
  if (!v) throw new Error('useWorkspace must be used within WorkspaceProvider');
  return v;
}
