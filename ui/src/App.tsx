// The root of the page: providers, the onboarding gate, the hash routes and the frame.
import { BookOpen, Bot, Briefcase, FileBarChart, HardDrive, History, LayoutDashboard, MessageSquare, Settings } from 'lucide-react';
import { useEffect, useState, type ComponentType } from 'react';
import { HashRouter, Navigate, NavLink, Route, Routes } from 'react-router';

import { FeedbackReplyBanner, InstallBanner, TunnelStatusBar, UpdateBanner } from './components/Banners';
import { FeedbackDialog } from './components/Feedback';
import { OPEN_FEEDBACK_EVENT, ProfileBox } from './components/Profile';
import { BrandMark, cn } from './components/ui';
import { ErrorBoundary } from './components/ErrorBoundary';
import { ToastProvider } from './components/Toasts';
import { useWorkspace, WorkspaceProvider } from './components/Workspace';
import { api } from './lib/api';
import { PRODUCT_NAME, VERSION_TEXT } from './lib/constants';
import { applyTheme } from './lib/theme';
import { AssistantScreen } from './screens/Assistant';
import { ConversationsScreen } from './screens/Conversations';
import { DashboardScreen } from './screens/Dashboard';
import { DisksScreen } from './screens/Disks';
import { HistoryScreen } from './screens/History';
import { JobListScreen } from './screens/JobList';
import { GuideScreen } from './guide/GuideView';
import { JobPage } from './screens/JobPage';
import { ReportsScreen } from './screens/Reports';
import { SettingsScreen } from './screens/Settings';
import { FirstRunWizard } from './screens/Wizard';

export function DarkModeLoader() {
  useEffect(() => {
    api.getSettings().then(
      (s) => applyTheme(s.dark_mode === true),
      () => undefined,
    );
  }, []);
  return null;
}

// The first-run wizard, given by its caller; it calls onComplete when onboarding is done.
export type OnboardingWizard = ComponentType<{ onComplete: () => void }>;

export const GATE_FALLBACK_MS = 4000;

export function AppGate({ wizard: Wizard = FirstRunWizard, children }: { wizard?: OnboardingWizard; children: React.ReactNode }) {
  const [loading, setLoading] = useState(true);
  const [onboarded, setOnboarded] = useState(false);
  useEffect(() => {
    let cancelled = false;
    const timer = setTimeout(() => {
      if (cancelled) return;
      setOnboarded(false);
      setLoading(false);
    }, GATE_FALLBACK_MS);
    api.isOnboardingComplete().then(
      (done) => {
        clearTimeout(timer);
        if (cancelled) return;
        setOnboarded(done === true);
        setLoading(false);
      },
      () => {
        clearTimeout(timer);
        if (cancelled) return;
        setOnboarded(false);
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, []);
  if (loading) {
    return (
      <div className="flex min-h-screen items-center justify-center" style={{ background: '#f4f6f8', color: '#475569' }}>
        Yükleniyor…
      </div>
    );
  }
  if (!onboarded && Wizard) return <Wizard onComplete={() => setOnboarded(true)} />;
  return <>{children}</>;
}

function NavEntry({ to, label, icon: Icon, end }: { to: string; label: string; icon: ComponentType<{ className?: string }>; end?: boolean }) {
  return (
    <NavLink
      to={to}
      end={end}
      className={({ isActive }) =>
        cn('flex items-center gap-3 rounded-md px-3 py-2 text-sm font-medium', isActive ? 'bg-accent text-primary' : 'hover:bg-accent')
      }
    >
      <Icon className="h-4 w-4" />
      {label}
    </NavLink>
  );
}

export function AppLayout({ children }: { children: React.ReactNode }) {
  const { labels } = useWorkspace();
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  useEffect(() => {
    const open = () => setFeedbackOpen(true);
    window.addEventListener(OPEN_FEEDBACK_EVENT, open);
    return () => window.removeEventListener(OPEN_FEEDBACK_EVENT, open);
  }, []);
  return (
    <div className="flex h-screen overflow-hidden bg-background text-foreground">
      <aside className="flex w-64 shrink-0 flex-col border-r border-border bg-card">
        <div className="flex items-center gap-3 p-4">
          <BrandMark size={40} />
          <div>
            <div className="font-bold">{PRODUCT_NAME}</div>
            <div className="text-xs text-muted-foreground">{labels.tagline}</div>
          </div>
        </div>
        <nav className="flex flex-1 flex-col gap-1 px-2">
          <NavEntry to="/" end label="Dashboard" icon={LayoutDashboard} />
          <NavEntry to="/weddings" label={labels.projects} icon={Briefcase} />
          <NavEntry to="/messages" label="Mesajlar" icon={MessageSquare} />
          <NavEntry to="/assistant" label="Asistan" icon={Bot} />
          <NavEntry to="/reports" label="Raporlar" icon={FileBarChart} />
          <NavEntry to="/history" label="Geçmiş" icon={History} />
          <NavEntry to="/disks" label="Diskler" icon={HardDrive} />
        </nav>
        <div className="flex flex-col gap-1 border-t border-border px-2 pt-2" data-testid="sidebar-foot">
          <NavEntry to="/settings" label="Ayarlar" icon={Settings} />
          <NavEntry to="/guide" label="Kullanım Kılavuzu" icon={BookOpen} />
          <button
            type="button"
            onClick={() => setFeedbackOpen(true)}
            className="flex items-center gap-3 rounded-md px-3 py-2 text-left text-sm font-medium hover:bg-accent"
          >
            <MessageSquare className="h-4 w-4" />
            Geri bildirim
          </button>
          <ProfileBox />
        </div>
        <div className="p-4 text-xs text-muted-foreground">{VERSION_TEXT}</div>
      </aside>
      {/* A column, so that a screen that fills the window (the conversations) takes the
          height left under the banners rather than the whole height, which would push its
          foot out of sight; taller screens still scroll here. */}
      <main className="flex min-w-0 flex-1 flex-col overflow-y-auto" id="main-area" data-testid="main-area">
        <TunnelStatusBar />
        <UpdateBanner />
        <FeedbackReplyBanner onOpen={() => setFeedbackOpen(true)} />
        {children}
      </main>
      <FeedbackDialog open={feedbackOpen} onClose={() => setFeedbackOpen(false)} />
    </div>
  );
}

export function AppRoutes() {
  return (
    <HashRouter>
      <AppLayout>
        <Routes>
          <Route index element={<DashboardScreen />} />
          <Route path="weddings" element={<JobListScreen />} />
          <Route path="weddings/:id" element={<JobPage />} />
          <Route path="messages" element={<ConversationsScreen />} />
          <Route path="disks" element={<DisksScreen />} />
          <Route path="history" element={<HistoryScreen />} />
          <Route path="reports" element={<ReportsScreen />} />
          <Route path="assistant" element={<AssistantScreen />} />
          <Route path="guide" element={<GuideScreen />} />
          <Route path="settings" element={<SettingsScreen />} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      </AppLayout>
    </HashRouter>
  );
}

export default function AppRoot({ wizard }: { wizard?: OnboardingWizard }) {
  return (
    <ErrorBoundary>
      <ToastProvider>
        <WorkspaceProvider>
          <DarkModeLoader />
          <InstallBanner />
          <AppGate wizard={wizard}>
            <AppRoutes />
          </AppGate>
        </WorkspaceProvider>
      </ToastProvider>
    </ErrorBoundary>
  );
}
